// tavo_core.schema.multimodal.audio_transcript: a timed piece of transcribed speech.
#include "runtime/classes.h"

RT_MODULE(tavo_core_schema_multimodal_audio_transcript, "tavo_core.schema.multimodal.audio_transcript",
          "Schema for timed audio transcripts.") {
    rt::Ref BaseModel = m.bind_from("pydantic", "BaseModel");

    rt::Ref str_t = rt::Ref::borrow((PyObject*)&PyUnicode_Type);
    rt::Ref float_t = rt::Ref::borrow((PyObject*)&PyFloat_Type);
    // text, start_time and end_time carry only annotations, so pydantic requires them; lang_id
    // alone defaults to None.
    rt::ClassBuilder b(m, "AudioTranscript", {BaseModel.get()});
    b.doc("A timed transcript of spoken audio.\n"
          "\n"
          "Attributes:\n"
          "    text (str): The transcribed text.\n"
          "    start_time (float): The transcript start time in seconds.\n"
          "    end_time (float): The transcript end time in seconds.\n"
          "    lang_id (str | None): The transcript language identifier. Defaults to None.\n");
    b.annotate("text", str_t);
    b.annotate("start_time", float_t);
    // Nothing here checks that end_time is not before start_time; VideoSegment.ensure_transcripts
    // drops transcripts whose times fail that test or are negative.
    b.annotate("end_time", float_t);
    b.field("lang_id", rt::union_of({str_t.get(), Py_None}), rt::none());
    b.build();
}
