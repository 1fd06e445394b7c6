"""The metadata merger, the previews and the package check when a caller's object runs Python code
halfway through: a key of another type with the same hash as a text key (its __eq__ runs on look-ups),
a merger function, an item's __iter__, __repr__, __len__ or __format__. Each case runs the native code
and its plain-Python twin on scenarios built alike: same outcome, no crash."""

import importlib.util
import warnings

import pytest

import _content_reference as ref
import tavo_core.utils.repr as repr_module
from _subprocess import run_python
from tavo_core.utils.chunk_metadata_merger import ChunkMetadataMerger
from tavo_core.utils.mergers import _pick_last
from tavo_core.utils.repr import _TruncatedIterable, get_value_repr


def colliding(name, action):
    """A key of another type with the hash of `name`: comparing it calls `action(other)`."""

    class Key:
        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            action(other)
            return False

    return Key()


def outcome(call):
    try:
        return "returned", call()
    except Exception as exc:
        return type(exc).__name__, str(exc)


def merger(*args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return ChunkMetadataMerger(*args)


# ---- the twins ----------------------------------------------------------------------------------------


def twin_retained_keys(self, metadatas):
    common = set.intersection(*(set(metadata.keys()) for metadata in metadatas))
    retained = self.retained_keys or common
    missing = retained - common
    if missing:
        raise ValueError(f"The following keys are missing in the metadata: {missing}")
    return retained


def twin_merge_body(self, metadatas):
    if not metadatas:
        return {}
    merged = {}
    for key in twin_retained_keys(self, metadatas):
        values = [metadata[key] for metadata in metadatas]
        merger = self.merger_map[key] if key in self.merger_map else self.default_merger
        merged[key] = merger(values)
    return merged


def quiet(merge):
    def run(self, metadatas):  # the default mergers are the deprecated public ones
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return merge(self, metadatas)

    return run


native_merge, twin_merge = quiet(ChunkMetadataMerger.merge), quiet(twin_merge_body)


def twin_preview_text(value):
    return value[: repr_module.MAX_PREVIEW_LENGTH] + ("..." if len(value) > repr_module.MAX_PREVIEW_LENGTH else "")


# ---- the cases: each builds its scenario, runs `method` on it and tells what came of it -----------------


def dict_grows_while_its_keys_are_taken(merge):
    # The key compared while the first dictionary's keys go into a set adds a key to that dictionary.
    armed = []
    first = {colliding("a", lambda other: armed and first.__setitem__("grown", 0)): 1, "a": 2}
    armed.append(True)
    return outcome(lambda: merge(merger(), [first, {"a": 3}]))


def merger_entry_taken(merge):
    # `key in merger_map` finds the entry; the key compared during `merger_map[key]` takes it out first.
    compared = None  # counted once the map is built

    def take(other):
        if compared is not None:
            compared.append(other)
            if len(compared) == 2:
                del merger_map["page"]

    merger_map = {colliding("page", take): None, "page": _pick_last}
    compared = []
    return outcome(lambda: merge(merger(merger_map), [{"page": 1}, {"page": 2}]))


def default_merger_replaced(merge):
    # The first merger call replaces the default merger: the other key is merged by the new one.
    def first_then_replace(values):
        chosen.default_merger = lambda values: "new"
        return values[0]

    chosen = merger(None, first_then_replace)
    return sorted(value == "new" for value in merge(chosen, [{"a": 1, "b": 2}]).values())


def dict_keys_changed_by_a_preview(preview):
    # Previewing the first value swaps that key for another (same size): the walk fails as dict
    # iteration does.
    class Items(list):
        def __iter__(self):
            if "a" in value:
                del value["a"]
                value["c"] = 0
            return super().__iter__()

    value = {"a": Items([1]), "b": 2}
    return outcome(lambda: preview(value))[0]


def items_replaced_by_a_repr(make):
    # The first item's repr replaces the items: the last item shown is read from the new ones.
    class First:
        def __repr__(self):
            shown.items = ["x", "y"]
            return "First"

    shown = make([First(), 2, 3, 4])
    return repr(shown)


def limit_changed_by_a_length(preview):
    # Measuring the text raises the module's limit: the test reads the limit after it.
    class Text(str):
        def __len__(self):
            repr_module.MAX_PREVIEW_LENGTH = 100
            return str.__len__(self)

    try:
        return preview(Text("x" * 40))
    finally:
        repr_module.MAX_PREVIEW_LENGTH = 25


CASES = [
    (dict_grows_while_its_keys_are_taken, native_merge, twin_merge),
    (merger_entry_taken, native_merge, twin_merge),
    (default_merger_replaced, native_merge, twin_merge),
    (dict_keys_changed_by_a_preview, get_value_repr, ref.get_value_repr),
    (items_replaced_by_a_repr, _TruncatedIterable, ref.TruncatedIterable),
    (limit_changed_by_a_length, get_value_repr, twin_preview_text),
]


@pytest.mark.parametrize("case, native, twin", CASES, ids=[case.__name__ for case, _, _ in CASES])
def test_same_outcome_as_the_twin(case, native, twin):
    assert case(native) == case(twin)


PACKAGE_NAME_FORMAT = """
import gc, importlib.util
from tavo_core.utils.imports import check_optional_packages

class Name(str):
    def __format__(self, spec):  # takes every item of every list there is
        for obj in gc.get_objects():
            if type(obj) is list:
                obj[:]
        return str.__format__(self, spec)

def twin(packages, error_message, install_instructions):
    missing = [p for p in packages if importlib.util.find_spec(p) is None]
    first = f"The following packages are missing: {', '.join(f"'{p}'" for p in missing)}"
    raise ImportError(f"{first}.\\nsecond")

try:
    (twin if TWIN else check_optional_packages)([Name("tavo_no_such_one"), Name("tavo_no_such_two")], None, "second")
except ImportError as exc:
    print(exc)
"""


def test_package_names_formatted_in_python():
    ours, twin = (run_python(f"TWIN = {is_twin}\n{PACKAGE_NAME_FORMAT}", check=False) for is_twin in (False, True))
    printed = "The following packages are missing: 'tavo_no_such_one', 'tavo_no_such_two'.\nsecond\n"
    assert (twin.returncode, twin.stdout) == (0, printed), twin.stderr
    assert (ours.returncode, ours.stdout) == (0, printed), ours.stderr
