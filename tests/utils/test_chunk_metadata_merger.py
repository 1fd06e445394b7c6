import inspect
import warnings

import deprecation
import pytest

import tavo_core.utils.chunk_metadata_merger as cmm
from _leaks import assert_flat
from tavo_core.constants import DefaultChunkMetadata
from tavo_core.utils.chunk_metadata_merger import ChunkMetadataMerger
from tavo_core.utils.mergers import _concatenate, pick_first, pick_last

A = {"chunk_id": "c1", "previous_chunk": None, "next_chunk": "c2", "page": 1}
B = {"chunk_id": "c2", "previous_chunk": "c1", "next_chunk": "c3", "page": 2, "extra": True}
INIT_WARNING = (
    "__init__ is deprecated as of 0.5.0 and will be removed in 0.6.0. "
    "Use tavo_retrieval.chunk_processor.chunk_metadata_merger.ChunkMetadataMerger instead."
)


def quiet(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kwargs)


def recorded(fn, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn(*args, **kwargs)
    return result, [(w.category, str(w.message)) for w in caught]


def test_module_contents():
    assert [k for k in vars(cmm) if not k.startswith("__")] == [
        "Any", "Callable", "DefaultChunkMetadata", "deprecated", "pick_first", "pick_last", "ChunkMetadataMerger",
    ]
    assert cmm.pick_first is pick_first and cmm.DefaultChunkMetadata is DefaultChunkMetadata
    assert cmm.__doc__.startswith("Defines a helper class to merge metadata from multiple chunks.")
    assert "tavo_retrieval.chunk_processor.chunk_metadata_merger.ChunkMetadataMerger" in cmm.__doc__
    assert ChunkMetadataMerger.__bases__ == (object,)
    params = inspect.signature(ChunkMetadataMerger).parameters
    assert list(params) == ["merger_func_map", "default_merger_func", "retained_keys"]
    assert all(p.default is None and p.kind is p.POSITIONAL_OR_KEYWORD for p in params.values())
    assert str(inspect.signature(ChunkMetadataMerger.merge)) == (
        "(self, metadatas: list[dict[str, typing.Any]]) -> dict[str, typing.Any]"
    )


def test_defaults_and_one_warning_per_construction():
    merger, caught = recorded(ChunkMetadataMerger)
    assert caught == [(deprecation.DeprecatedWarning, INIT_WARNING)]
    assert merger.merger_map == {"previous_chunk": pick_first, "next_chunk": pick_last}
    assert merger.default_merger is pick_first and merger.retained_keys is None
    assert recorded(ChunkMetadataMerger)[1] == caught


def test_given_objects_are_kept_themselves_and_empty_ones_count_as_not_given():
    mapping, keys = {"page": max}, {"page"}
    merger = quiet(ChunkMetadataMerger, mapping, min, keys)
    assert merger.merger_map is mapping and merger.default_merger is min and merger.retained_keys is keys
    empty = quiet(ChunkMetadataMerger, {}, None, set())
    assert list(empty.merger_map) == ["previous_chunk", "next_chunk"] and empty.retained_keys == set()
    assert quiet(empty.merge, [A, B]) == quiet(quiet(ChunkMetadataMerger).merge, [A, B])


@pytest.mark.parametrize("metadatas", [[], None])
def test_nothing_to_merge(metadatas):
    merger = quiet(ChunkMetadataMerger)
    assert recorded(merger.merge, metadatas) == ({}, [])


def test_default_merge_keeps_common_keys_and_warns_per_default_merger_call():
    merger = quiet(ChunkMetadataMerger)
    result, caught = recorded(merger.merge, [A, B])
    assert result == {"chunk_id": "c1", "previous_chunk": None, "next_chunk": "c3", "page": 1}
    assert sorted(message.split(" ")[0] for _, message in caught) == ["pick_first"] * 3 + ["pick_last"]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(retained_keys={"page"}), {"page": 1}),
        (dict(merger_func_map={"page": _concatenate()}),
         {"chunk_id": "c1", "previous_chunk": None, "next_chunk": "c2", "page": "1-2"}),
        (dict(default_merger_func=lambda values: values),
         {"chunk_id": ["c1", "c2"], "previous_chunk": None, "next_chunk": "c3", "page": [1, 2]}),
    ],
)
def test_configured_merges(kwargs, expected):
    assert quiet(quiet(ChunkMetadataMerger, **kwargs).merge, [A, B]) == expected


def test_a_single_dictionary_merges_into_itself():
    merger = quiet(ChunkMetadataMerger)
    assert quiet(merger.merge, [B]) == B


def test_missing_retained_keys_fail_before_any_merger_runs():
    calls = []
    merger = quiet(ChunkMetadataMerger, None, lambda values: calls.append(values), {"extra"})
    with pytest.raises(ValueError) as info:
        merger.merge([A, B])
    assert str(info.value) == "The following keys are missing in the metadata: {'extra'}"
    assert calls == []


def test_later_changes_to_the_callers_objects_show():
    mapping, keys = {"page": lambda values: sum(values)}, {"page"}
    merger = quiet(ChunkMetadataMerger, mapping, None, keys)
    keys.add("chunk_id")
    mapping["chunk_id"] = lambda values: "+".join(values)
    assert merger.merge([A, B]) == {"page": 3, "chunk_id": "c1+c2"}


def test_errors_pass_unchanged():
    failure = KeyError("from the merger")

    def broken(values):
        raise failure

    merger = quiet(ChunkMetadataMerger, None, broken, {"page"})
    with pytest.raises(KeyError) as info:
        merger.merge([A, B])
    assert info.value is failure
    with pytest.raises(TypeError, match="needs an argument"):
        merger._get_retained_keys([])
    with pytest.raises(AttributeError):
        merger.merge([A, 5])
    with pytest.raises(TypeError):
        quiet(ChunkMetadataMerger, None, None, ["page"]).merge([A, B])


def test_mappings_that_are_not_dicts_and_subclass_overrides():
    class Meta(dict):
        pass

    class OnlyPage(ChunkMetadataMerger):
        def _get_retained_keys(self, metadatas):
            return ["page"]

    from types import MappingProxyType

    merger = quiet(ChunkMetadataMerger, {"x": len}, lambda values: values)
    assert merger.merge([MappingProxyType(A), Meta(B)]) == {k: [A[k], B[k]] for k in A}
    assert quiet(OnlyPage, None, sum).merge([A, B]) == {"page": 3}


def test_merge_keeps_nothing():
    merger = quiet(ChunkMetadataMerger, {"page": max}, len)
    metadatas = [dict(A), dict(B)]
    assert_flat(lambda: merger.merge(metadatas), [merger, *metadatas, max, len], rounds=2000)


def test_mergers_and_lookups_that_change_the_callers_list():
    # A merger that empties the list: the next key sees it empty, as a list comprehension would.
    metadatas = [dict(A) for _ in range(50)]

    def emptying(values):
        metadatas.clear()
        return len(values)

    merger = quiet(ChunkMetadataMerger, None, emptying, {"page", "chunk_id"})
    merged = merger.merge(metadatas)
    assert merged.keys() == {"page", "chunk_id"} and sorted(merged.values()) == [0, 50]

    # A mapping whose look-up drops every dictionary of the list, itself included, while it is read.
    class Dropping(dict):
        def __getitem__(self, key):
            held.clear()
            return dict.__getitem__(self, key)

    held = [Dropping(A) for _ in range(3)]
    assert quiet(ChunkMetadataMerger, None, list, {"page"}).merge(held) == {"page": [1]}
