import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import types

import pytest

from _package_modules import MODULES, PACKAGES
from _subprocess import run_python

import tavo_core

LIBDIR = pathlib.Path(tavo_core.__file__).parent.parent


def test_import_root_alone_loads_nothing_else():
    out = run_python(
        """
        import sys, json, tavo_core
        print(json.dumps({
            "mods": sorted(m for m in sys.modules if m.split(".")[0] == "tavo_core"),
            "attrs": sorted(vars(tavo_core)),
            "doc": tavo_core.__doc__,
            "path": tavo_core.__path__,
            "file": tavo_core.__file__,
            "origin": tavo_core.__spec__.origin,
            "spec_path": tavo_core.__spec__.submodule_search_locations is tavo_core.__path__,
            "finder_at": [type(f).__name__ for f in sys.meta_path].index("_ModuleFinder"),
            "cached": tavo_core.__cached__,
        }))
        """
    )
    info = json.loads(out.stdout)
    assert info["mods"] == ["tavo_core"]
    assert info["attrs"] == sorted(
        ["__cached__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__path__", "__spec__"]
    )
    assert info["doc"] == "Provides fundamental components and utilities."
    assert info["path"][0] == str(LIBDIR / "tavo_core")
    assert info["file"] == info["origin"] == str(LIBDIR / "tavo_core" / "__init__.py")
    assert info["spec_path"] is True
    assert info["finder_at"] == 2
    assert info["cached"] is None


def test_only_export_is_the_init_function():
    lib = next(LIBDIR.glob("tavo_core.cpython-313*.so"))
    out = subprocess.run(["nm", "-D", "--defined-only", str(lib)], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_tavo_core"]


@pytest.mark.parametrize(
    "name, origin_tail, is_pkg",
    [
        ("tavo_core.constants", ("tavo_core", "constants.py"), False),
        ("tavo_core.schema", ("tavo_core", "schema", "__init__.py"), True),
        ("tavo_core.observability.tracing", ("tavo_core", "observability", "tracing.py"), False),
    ],
)
def test_find_spec_nominal_paths(name, origin_tail, is_pkg):
    spec = tavo_core.__loader__.find_spec(name, None)
    assert spec.origin == str(LIBDIR.joinpath(*origin_tail))
    assert spec.has_location
    if is_pkg:
        assert spec.submodule_search_locations == [str(LIBDIR.joinpath(*origin_tail[:-1]))]
    else:
        assert spec.submodule_search_locations is None


def test_is_package_answers():
    finder = tavo_core.__loader__
    assert finder.is_package("tavo_core.utils") is True
    assert finder.is_package("tavo_core.utils.repr") is False
    assert finder.is_package("json") is None


def test_unknown_submodule_is_module_not_found():
    with pytest.raises(ModuleNotFoundError):
        import tavo_core.no_such_module  # noqa: F401


def test_submodule_attributes():
    import tavo_core.constants as constants

    assert constants.__name__ == "tavo_core.constants"
    assert constants.__package__ == "tavo_core"
    assert constants.__loader__ is tavo_core.__loader__
    assert constants.__cached__ is None
    assert constants.__file__ == str(LIBDIR / "tavo_core" / "constants.py")
    assert not hasattr(constants, "__path__")
    assert tavo_core.constants is constants


def test_library_wins_over_directory_on_sys_path(tmp_path):
    shadow = tmp_path / "tavo_core"
    shadow.mkdir()
    (shadow / "__init__.py").write_text("raise SystemExit('shadow package imported')\n")
    (shadow / "constants.py").write_text("SHADOW = True\n")
    out = run_python(
        f"""
        import sys
        import tavo_core
        sys.path.insert(0, {str(tmp_path)!r})
        import tavo_core.constants as c
        print(hasattr(c, "SHADOW"), hasattr(c, "EventLevel"))
        """
    )
    assert out.stdout.split() == ["False", "True"]


def test_enumerate_package_submodules():
    out = run_python(
        """
        import pkgutil, tavo_core, json
        print(json.dumps([[m.name, m.ispkg] for m in pkgutil.iter_modules(tavo_core.__path__)]))
        """
    )
    listed = json.loads(out.stdout)
    assert ["constants", False] in listed
    assert ["observability", True] in listed
    assert all("." not in name for name, _ in listed)


def test_path_hook_refuses_other_paths(tmp_path):
    hook = tavo_core.__loader__.path_hook
    with pytest.raises(ImportError):
        hook(str(tmp_path))
    entry = hook(tavo_core.__path__[0])
    assert entry.find_spec("tavo_core.nothing") is None


def test_reimport_after_removal_makes_new_module():
    out = run_python(
        """
        import sys, tavo_core.constants as a
        del sys.modules["tavo_core.constants"]
        import tavo_core.constants as b
        print(a is b, a.EventLevel is b.EventLevel, b.EventLevel.INFO == 2)
        del sys.modules["tavo_core"]
        import tavo_core
        print(tavo_core.__doc__, sum(type(f).__name__ == "_ModuleFinder" for f in sys.meta_path))
        """
    )
    lines = out.stdout.splitlines()
    assert lines[0] == "False False True"
    assert lines[1] == "Provides fundamental components and utilities. 1"


def test_loaded_under_longer_name(tmp_path):
    lib = next(LIBDIR.glob("tavo_core.cpython-313*.so"))
    pkg = tmp_path / "outer"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    os.symlink(lib, pkg / lib.name)
    out = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import outer.tavo_core as root
        import outer.tavo_core.constants as c
        print(root.__name__, c.__name__, c.__package__, c.__file__.endswith("tavo_core/constants.py"))
        """
    )
    assert out.stdout.split() == ["outer.tavo_core", "outer.tavo_core.constants", "outer.tavo_core", "True"]


def test_module_not_built_yet_names_itself_or_imports():
    # Every registry row either imports or fails with an ImportError that names it.
    names = [
        "tavo_core.adapters.mcp.mcp_server_adapter",
        "tavo_core.schema.multimodal.video_caption",
    ]
    for name in names:
        try:
            importlib.import_module(name)
        except ImportError as exc:
            assert exc.name is not None and (name + ".").startswith(exc.name + ".")
            assert repr(exc.name) in str(exc)


def test_submodule_import_while_root_initialises_in_another_thread():
    # The root is in sys.modules before its exec step runs; importlib.import_module of a submodule in
    # another thread then uses the root as it finds it, as it would a Python package's partly run
    # __init__: it must be a package served by the finder from the start.
    out = run_python(
        """
        import importlib, sys, threading
        seen = []
        def import_in_thread():
            try:
                importlib.import_module("tavo_core.constants")
                seen.append("ok")
            except BaseException as exc:
                seen.append(repr(exc))
        def tracer(frame, event, arg):
            if (event == "call" and frame.f_code.co_name == "exec_module" and not seen
                    and getattr(frame.f_locals.get("module"), "__name__", None) == "tavo_core"):
                t = threading.Thread(target=import_in_thread)
                t.start()
                t.join()
            return None
        sys.settrace(tracer)
        import tavo_core
        sys.settrace(None)
        print(seen)
        """
    )
    assert out.stdout.split() == ["['ok']"]


# tavo_core.schema and tavo_core.utils import each other's modules: as for any two packages that do, their
# first import is made from one thread (tavo_core.schema here, which loads both).
THREADED_IMPORTS = ["tavo_core.logging", "tavo_core.constants", "tavo_core.schema", "tavo_core.event",
                    "tavo_core.retry", "tavo_core.concurrency", "tavo_core.observability.tracing"]


def test_package_modules_imported_from_many_threads_at_once():
    # A module that replaces its own entry in sys.modules while it loads (collections.abc does) meets a race
    # of the interpreter itself: a thread that found the first module object still initialising waits for
    # it, then keeps that object rather than the replacement, so now and then `from collections.abc import
    # Iterator` fails there in plain Python too. Such modules, found by a serial run, are imported before
    # the threads start; the package's modules and every other dependency are left to the racing threads.
    replaced = json.loads(
        run_python(
            f"""
            import importlib, json, sys
            for name in {THREADED_IMPORTS!r}:
                importlib.import_module(name)
            print(json.dumps([key for key, module in list(sys.modules.items())
                              if getattr(module, "__name__", None) != key
                              or getattr(getattr(module, "__spec__", None), "name", key) != key]))
            """
        ).stdout
    )
    assert not [key for key in replaced if key.startswith("tavo_core")]
    out = run_python(
        f"""
        import importlib, sys, threading
        for name in {replaced!r}:
            try:
                importlib.import_module(name)
            except ImportError:
                pass  # an entry only another module's import puts there: the threads will not ask for it
        sys.setswitchinterval(1e-6)
        names = {THREADED_IMPORTS!r}
        errors = []
        barrier = threading.Barrier(len(names))
        def load(name):
            barrier.wait()
            try:
                importlib.import_module(name)
            except BaseException as exc:
                errors.append((name, repr(exc)))
        threads = [threading.Thread(target=load, args=(n,)) for n in names]
        for t in threads: t.start()
        for t in threads: t.join()
        print(errors, all(n in sys.modules for n in names))
        """
    )
    assert out.stdout.split() == ["[]", "True"]


@pytest.mark.parametrize("name", [1, None, b"tavo_core.constants", "tavo_core.\ud800", "\udcff"])
def test_finder_answers_none_for_names_it_cannot_serve(name):
    finder = tavo_core.__loader__
    assert finder.find_spec(name) is None
    assert finder.find_spec(name, None, None) is None
    assert finder.is_package(name) is None


def test_unencodable_names_and_path_entries_leave_imports_working():
    # A lone surrogate in a module name or a sys.path entry is nobody's: other finders and hooks
    # decide, and a missing module is still ModuleNotFoundError.
    out = run_python(
        """
        import importlib, sys, tavo_core
        sys.path.append("/nonexistent/\\udcff")
        for name in ("no_such_module_here", "\\ud800"):
            try:
                importlib.import_module(name)
            except ModuleNotFoundError:
                print("not found")
        import tavo_core.constants
        print(tavo_core.constants.__name__)
        """
    )
    assert out.stdout.split() == ["not", "found", "not", "found", "tavo_core.constants"]


@pytest.mark.parametrize("path", [None, b"/", "/nonexistent/\udcff", 3])
def test_path_hook_refuses_bad_paths_with_import_error(path):
    with pytest.raises(ImportError):
        tavo_core.__loader__.path_hook(path)


def test_path_hook_entries_hold_one_reference_to_their_type():
    hook = tavo_core.__loader__.path_hook
    entry_type = type(hook(tavo_core.__path__[0]))
    before = sys.getrefcount(entry_type)
    for _ in range(100):
        hook(tavo_core.__path__[0])
    assert sys.getrefcount(entry_type) == before
    with pytest.raises(TypeError):
        entry_type()


@pytest.mark.parametrize(
    "target",
    [None, object(), "tavo_core.constants", type("M", (), {"__name__": "tavo_core.constants"})()],
)
def test_exec_module_refuses_non_modules_and_leaves_sys_modules(target):
    import tavo_core.constants

    before = sys.modules["tavo_core.constants"]
    with pytest.raises(TypeError, match="expects a module"):
        tavo_core.__loader__.exec_module(target)
    assert sys.modules["tavo_core.constants"] is before


def test_exec_module_on_a_module_made_from_the_spec_is_a_private_copy():
    import tavo_core.constants

    spec = importlib.util.find_spec("tavo_core.constants")
    copy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copy)
    assert copy is not tavo_core.constants
    assert sys.modules["tavo_core.constants"] is tavo_core.constants
    assert copy.LogMode is not tavo_core.constants.LogMode
    assert copy.__doc__ == tavo_core.constants.__doc__
    nameless = types.ModuleType("x")
    del nameless.__name__
    with pytest.raises(AttributeError):
        spec.loader.exec_module(nameless)


def test_reload_of_root_and_of_package_modules():
    out = run_python(
        """
        import importlib, sys, tavo_core, tavo_core.constants as c, tavo_core.schema as s
        old = c.LogMode
        print(importlib.reload(c) is c, c.LogMode is not old, c.__cached__, c.__loader__ is tavo_core.__loader__)
        print(importlib.reload(s) is s, importlib.reload(tavo_core) is tavo_core)
        print(tavo_core.__doc__ == "Provides fundamental components and utilities.", tavo_core.__path__ == tavo_core.__spec__.submodule_search_locations)
        print(sum(type(f).__name__ == "_ModuleFinder" for f in sys.meta_path))
        """
    )
    assert out.stdout.split() == ["True", "True", "None", "True", "True", "True", "True", "True", "1"]


def test_non_list_meta_path_or_path_hooks_refuse_the_first_import_until_restored():
    out = run_python(
        """
        import sys
        for attr in ("meta_path", "path_hooks"):
            original = getattr(sys, attr)
            setattr(sys, attr, tuple(original))
            try:
                import tavo_core
            except ImportError as exc:
                print(type(exc).__name__)
            setattr(sys, attr, original)
        import tavo_core.constants
        print(tavo_core.constants.__name__, sum(type(f).__name__ == "_ModuleFinder" for f in sys.meta_path))
        """
    )
    assert out.stdout.split() == ["ImportError", "ImportError", "tavo_core.constants", "1"]


@pytest.mark.parametrize("first", ["sub", "main"])
def test_subinterpreters_refuse_the_package(first):
    # The registry is process-wide state of the main interpreter; a shared-GIL subinterpreter loads
    # extensions without asking, so the package refuses there itself.
    out = run_python(
        f"""
        import _interpreters
        if {first!r} == "main":
            import tavo_core.constants
        for config in ("legacy", "isolated"):
            interp = _interpreters.create(config)
            failure = _interpreters.exec(interp, "import tavo_core.constants")
            print(failure.type.__name__, "subinterpreters" in failure.msg)
            _interpreters.destroy(interp)
        import tavo_core.logging
        print(tavo_core.logging.__name__)
        """
    )
    assert out.stdout.split() == ["ImportError", "True", "ImportError", "True", "tavo_core.logging"]


@pytest.fixture(scope="module")
def walked():
    """Walks the package with pkgutil in a fresh interpreter, importing every module it finds."""
    out = run_python(
        """
        import importlib, json, pkgutil, sys, warnings
        import tavo_core
        warnings.simplefilter("ignore", DeprecationWarning)  # the alias modules warn when imported
        walked, failed = {"tavo_core": True}, {}
        def onerror(name):
            failed[name] = repr(sys.exc_info()[1])
        for info in pkgutil.walk_packages(tavo_core.__path__, "tavo_core.", onerror=onerror):
            walked[info.name] = info.ispkg
            try:
                importlib.import_module(info.name)
            except Exception as exc:
                failed[info.name] = repr(exc)
        print(json.dumps({"walked": walked, "failed": failed}))
        """,
        timeout=180,
    )
    return json.loads(out.stdout)


def test_walk_finds_only_registry_rows(walked):
    assert list(walked["walked"]) == [name for name in walked["walked"] if name in MODULES]
    assert len(MODULES) == len(set(MODULES)) == 58 and len(PACKAGES) == 12
    assert {name for name, ispkg in walked["walked"].items() if ispkg} <= PACKAGES


@pytest.mark.parametrize("name", MODULES)
def test_every_registry_row_is_walked_and_imports(walked, name):
    assert name in walked["walked"]
    assert walked["walked"][name] is (name in PACKAGES)
    assert name not in walked["failed"]
