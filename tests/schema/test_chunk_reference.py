"""Chunk's context text and preview against a reference written in Python from their description, over
generated contents and metadata."""

from hypothesis import given, settings, strategies as st

from tavo_core.schema.chunk import Chunk
from tavo_core.schema.context_config import ContextConfig

from _content_reference import get_value_repr as ref_preview


def ref_repr(c: Chunk) -> str:
    return (
        f"Chunk(id={c.id}, content={ref_preview(c.content)}, "
        f"additional_context={[ref_preview(x) for x in c.additional_context]}, "
        f"metadata={ref_preview(c.metadata)}, score={c.score})"
    )


def ref_item(content):
    if content is None:
        return ""
    if isinstance(content, bytes):
        return "[Binary content]"
    return content


def ref_context(c: Chunk, config: ContextConfig) -> str:
    payload = {}
    for name in ("id", "metadata", "score"):
        if name in config.fields:
            payload[name] = getattr(c, name)
    if "content" in config.fields:
        payload["content"] = ref_item(c.content)
    if "additional_context" in config.fields:
        payload["additional_context"] = [ref_item(x) for x in c.additional_context]
    return config.render(payload) or ""


ITEMS = st.text(min_size=1, max_size=40) | st.binary(min_size=1, max_size=4)
LEAVES = st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=30) | st.binary(max_size=3)
META = st.recursive(
    LEAVES,
    lambda inner: st.lists(inner, max_size=5) | st.tuples(inner, inner) | st.dictionaries(st.text(max_size=3), inner, max_size=3),
    max_leaves=12,
)
CONFIGS = st.sampled_from([
    None,
    ContextConfig(fields=["id", "content", "metadata", "score"], template="{context_json}"),
    ContextConfig(fields=["metadata"], metadata_keys=["a", "b"], template="{metadata_json}|{metadata}"),
    ContextConfig(fields=["content", "additional_context", "score"], template="{content}/{additional_context}/{score}"),
])


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as e:
        return (type(e).__name__, str(e))


@settings(max_examples=300, deadline=None)
@given(
    content=st.none() | ITEMS,
    additional=st.lists(ITEMS, max_size=5),
    metadata=st.dictionaries(st.sampled_from(["a", "b", "c", "é"]), META, max_size=4),
    score=st.none() | st.floats(allow_nan=False),
    config=CONFIGS,
)
def test_matches_the_reference(content, additional, metadata, score, config):
    chunk = Chunk(id="fixed", content=content, additional_context=additional, metadata=metadata, score=score)
    assert repr(chunk) == ref_repr(chunk)
    used = config if config is not None else ContextConfig(
        fields=["content", "additional_context"], template="<context>{context_json}</context>")
    assert outcome(lambda: chunk.to_context(config)) == outcome(lambda: ref_context(chunk, used))
