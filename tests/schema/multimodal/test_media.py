import hashlib

import pydantic
import pytest
from _subprocess import run_python

from tavo_core.schema.multimodal import media as module
from tavo_core.schema.multimodal.media import Media, MediaContentType, MediaType


def test_module_contents():
    assert module.__doc__ == "Schemas for media associated with multimodal content."
    public = [n for n in vars(module) if not n.startswith("__")]
    assert public == ["hashlib", "StrEnum", "BaseModel", "ConfigDict", "computed_field",
                      "MediaType", "MediaContentType", "Media"]
    assert [(m.name, m.value) for m in MediaType] == [
        ("AUDIO", "audio"), ("IMAGE", "image"), ("VIDEO", "video"), ("YOUTUBE", "youtube")
    ]
    assert [(m.name, m.value) for m in MediaContentType] == [
        ("BASE64", "base64"), ("OBJECT_STORAGE_KEY", "object_storage_key"), ("URL", "url")
    ]
    assert MediaType.__doc__ == "Supported media types."
    assert MediaContentType.__doc__ == "Supported media content sources."
    assert str(MediaType.IMAGE) == "image" and MediaType.IMAGE == "image"
    assert Media.model_config == {"extra": "allow"}
    assert list(Media.model_fields) == ["media_type", "media_content", "media_content_type"]
    assert list(Media.model_computed_fields) == ["media_id"]
    assert Media.model_computed_fields["media_id"].return_type is str
    assert Media.__doc__.startswith("A media asset associated with multimodal content.")
    assert Media.media_id.__doc__.startswith("Return a stable identifier derived from the media type and content.")


def expected_id(kind, content):
    return f"{kind}_{hashlib.sha256(content.encode()).hexdigest()[:16]}"


def test_identifier_from_type_and_content_only():
    a = Media(media_type="image", media_content="https://x/y.png", media_content_type="url")
    b = Media(media_type=MediaType.IMAGE, media_content="https://x/y.png", media_content_type="base64", size=3)
    c = Media(media_type="youtube", media_content="https://x/y.png", media_content_type="url")
    assert a.media_type is MediaType.IMAGE and b.media_content_type is MediaContentType.BASE64
    assert a.media_id == b.media_id == expected_id("image", "https://x/y.png")
    assert len(a.media_id) == 22 and len(c.media_id) == 24
    assert c.media_id.split("_")[1] == a.media_id.split("_")[1]
    empty = Media(media_type="audio", media_content="", media_content_type="url")
    assert empty.media_id == "audio_e3b0c44298fc1c14"
    assert Media(media_type="video", media_content="é", media_content_type="url").media_id == expected_id("video", "é")


def test_identifier_is_the_same_in_another_process():
    code = ("from tavo_core.schema.multimodal import Media;"
            "print(Media(media_type='video', media_content='clip-01', media_content_type='object_storage_key').media_id)")
    out = run_python(code, timeout=120)
    assert out.stdout.strip() == expected_id("video", "clip-01")


def test_identifier_follows_assignment_and_appears_in_dumps():
    m = Media(media_type="image", media_content="a", media_content_type="url", caption="c")
    m.media_content = "b"
    assert m.media_id == expected_id("image", "b")
    assert m.model_dump() == {"media_type": MediaType.IMAGE, "media_content": "b", "media_content_type": "url",
                              "caption": "c", "media_id": expected_id("image", "b")}
    assert '"media_id":"' + expected_id("image", "b") + '"' in m.model_dump_json()


@pytest.mark.parametrize(
    "kwargs",
    [
        {"media_type": "IMAGE", "media_content": "a", "media_content_type": "url"},
        {"media_type": "image", "media_content": "a", "media_content_type": "URL"},
        {"media_type": "image", "media_content": 5, "media_content_type": "url"},
        {"media_type": "image", "media_content_type": "url"},
    ],
)
def test_invalid(kwargs):
    with pytest.raises(pydantic.ValidationError):
        Media(**kwargs)


def test_lone_surrogate_is_accepted_but_has_no_identifier():
    m = Media(media_type="image", media_content="\ud800", media_content_type="url")
    with pytest.raises(UnicodeEncodeError):
        m.media_id
    with pytest.raises(UnicodeEncodeError):
        m.model_dump()
