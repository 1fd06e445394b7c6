// tavo_core.schema.multimodal: the package of the multimodal content records.
#include "runtime/module.h"

// Re-exports seven names from the three submodules, so importing this package imports each of
// them.
RT_MODULE(tavo_core_schema_multimodal, "tavo_core.schema.multimodal", "Schemas for multimodal content contracts.") {
    m.bind_from("tavo_core.schema.multimodal.audio_transcript", "AudioTranscript");
    m.bind_from("tavo_core.schema.multimodal.media", "Media");
    m.bind_from("tavo_core.schema.multimodal.media", "MediaContentType");
    m.bind_from("tavo_core.schema.multimodal.media", "MediaType");
    m.bind_from("tavo_core.schema.multimodal.video_caption", "Keyframe");
    m.bind_from("tavo_core.schema.multimodal.video_caption", "VideoCaptionMetadata");
    m.bind_from("tavo_core.schema.multimodal.video_caption", "VideoSegment");
    // __all__ names exactly the seven bound above, so a star import of the package gives those and
    // nothing else.
    m.set("__all__", rt::list({RT_ID("AudioTranscript"), RT_ID("Keyframe"), RT_ID("Media"), RT_ID("MediaContentType"),
                               RT_ID("MediaType"), RT_ID("VideoCaptionMetadata"), RT_ID("VideoSegment")}));
}
