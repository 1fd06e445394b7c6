// tavo_core.schema.multimodal.media: media assets and their identifiers derived from type and content.
#include "runtime/classes.h"

namespace {

using rt::Call;
using rt::Ref;

// Computes media_id as the media_type member's value, an underscore, then the first 16 of the 64
// hex digits of the SHA-256 of media_content. Example: an IMAGE asset yields 'image_' plus 16 hex
// digits. media_content_type takes no part, so the same text given as a URL and as a storage key
// yields the same id.
Ref media_id(Call& c) {
    PyObject* self = c[0];
    Ref media_type = rt::getattr(self, RT_ID("media_type"));
    Ref value = rt::getattr(media_type.get(), RT_ID("value"));
    Ref content = rt::getattr(self, RT_ID("media_content"));
    Ref data = rt::call_method(content.get(), RT_ID("encode"));  // UTF-8, strict: a lone surrogate raises
    // hashlib is looked up in the module's globals on each call; the module body binds it with
    // bind_import.
    Ref hashlib = c.global(RT_ID("hashlib"));
    Ref hash = rt::call_method(hashlib.get(), RT_ID("sha256"), {data.get()});
    Ref digest = rt::call_method(hash.get(), RT_ID("hexdigest"));
    // Keeps characters 0 to 15 of the hex digest.
    Ref head = Ref::steal(PySequence_GetSlice(digest.get(), 0, 16));
    // Formatting with an empty spec is format(value, ''), as an f-string field without a spec
    // does.
    Ref value_text = Ref::steal(PyObject_Format(value.get(), Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR)));
    Ref head_text = Ref::steal(PyObject_Format(head.get(), Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR)));
    return Ref::steal(PyUnicode_FromFormat("%U_%U", value_text.get(), head_text.get()));
}

}  // namespace

RT_MODULE(tavo_core_schema_multimodal_media, "tavo_core.schema.multimodal.media",
          "Schemas for media associated with multimodal content.") {
    m.bind_import("hashlib");
    Ref StrEnum = m.bind_from("enum", "StrEnum");
    Ref BaseModel = m.bind_from("pydantic", "BaseModel");
    Ref ConfigDict = m.bind_from("pydantic", "ConfigDict");
    Ref computed_field = m.bind_from("pydantic", "computed_field");

    // StrEnum members are str instances, so each member equals its string value, such as
    // MediaType.AUDIO and 'audio'.
    Ref MediaType = rt::make_enum(m, StrEnum.get(), "MediaType", "Supported media types.",
                                  {{"AUDIO", rt::str("audio")},
                                   {"IMAGE", rt::str("image")},
                                   {"VIDEO", rt::str("video")},
                                   {"YOUTUBE", rt::str("youtube")}});
    Ref MediaContentType = rt::make_enum(m, StrEnum.get(), "MediaContentType", "Supported media content sources.",
                                         {{"BASE64", rt::str("base64")},
                                          {"OBJECT_STORAGE_KEY", rt::str("object_storage_key")},
                                          {"URL", rt::str("url")}});

    Ref str_t = Ref::borrow((PyObject*)&PyUnicode_Type);
    rt::ClassBuilder b(m, "Media", {BaseModel.get()});
    b.doc("A media asset associated with multimodal content.\n"
          "\n"
          "Attributes:\n"
          "    media_id (str): A stable identifier derived from the media type and content.\n"
          "    media_type (MediaType): The type of media, such as image, audio, etc.\n"
          "    media_content (str): Base64 encoded string, URL, or object storage key pointing to the media content.\n"
          "    media_content_type (MediaContentType): The type of media content, such as base64, url, or object\n"
          "        storage key.\n");
    // extra='allow' keeps input keys that are not declared fields on the instance instead of
    // dropping them.
    b.attr("model_config", rt::call(ConfigDict.get(), {}, {{"extra", RT_ID("allow")}}));
    // The three annotated fields have no defaults, so all are required.
    b.annotate("media_type", MediaType);
    b.annotate("media_content", str_t);
    b.annotate("media_content_type", MediaContentType);

    Ref fget = b.fn("media_id", {{"self"}}, media_id,
                    {.doc = "Return a stable identifier derived from the media type and content.\n"
                            "\n"
                            "Returns:\n"
                            "    str: A stable identifier derived from the media type and content.\n",
                     .returns = str_t});
    // A property is wrapped rather than the bare function, so media_id is computed again on each
    // access and, as a computed field, included when the model is serialized.
    Ref prop = rt::call((PyObject*)&PyProperty_Type, {fget.get()});
    // pydantic reads a return annotation only from the function types it knows: the type is given to it.
    Ref decorator = rt::call(computed_field.get(), {}, {{"return_type", str_t.get()}});
    b.attr("media_id", rt::call(decorator.get(), {prop.get()}));
    b.build();
}
