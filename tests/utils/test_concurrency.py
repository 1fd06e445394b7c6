import json

from _subprocess import run_python

MESSAGE = "tavo_core.utils.concurrency is deprecated. Import from tavo_core.concurrency instead."
NAMES = ["asyncify", "get_default_portal", "syncify"]


def test_alias_warns_once_and_binds_the_canonical_objects(tmp_path):
    script = tmp_path / "app.py"
    script.write_text(
        "import json, sys, warnings\n"
        "import tavo_core.utils\n"
        "warnings.simplefilter('always')\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    import tavo_core.utils.concurrency as alias\n"
        "    import tavo_core.utils.concurrency\n"
        "    from tavo_core.utils.concurrency import syncify\n"
        "import tavo_core.concurrency as home\n"
        "namespace = {}\n"
        "exec('from tavo_core.utils.concurrency import *', namespace)\n"
        "print(json.dumps({\n"
        "    'warnings': [[w.category.__name__, str(w.message), w.filename, w.lineno] for w in caught],\n"
        "    'names': [k for k in vars(alias) if not k.startswith('__')],\n"
        "    'same': [getattr(alias, n) is getattr(home, n) for n in alias.__all__],\n"
        "    'all': alias.__all__,\n"
        "    'star': sorted(k for k in namespace if k != '__builtins__'),\n"
        "    'doc': alias.__doc__,\n"
        "}))\n"
    )
    out = json.loads(run_python(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')").stdout)
    assert out["warnings"] == [["DeprecationWarning", MESSAGE, str(script), 5]]
    assert out["names"] == ["warnings", *NAMES]
    assert out["same"] == [True, True, True]
    assert out["all"] == out["star"] == NAMES
    assert out["doc"].startswith("DEPRECATED: Import from tavo_core.concurrency instead.\n")
    assert "from tavo_core.concurrency import asyncify, get_default_portal, syncify" in out["doc"]


def test_default_filters_show_the_warning_in_main():
    out = run_python("import tavo_core.utils.concurrency")
    assert out.stderr == f"<string>:1: DeprecationWarning: {MESSAGE}\n  import tavo_core.utils.concurrency\n"


def test_package_binds_the_canonical_objects_without_the_alias():
    out = run_python(
        """
        import sys, warnings
        warnings.simplefilter("error")
        import tavo_core.utils as utils, tavo_core.concurrency as home
        assert "tavo_core.utils.concurrency" not in sys.modules
        assert all(getattr(utils, n) is getattr(home, n) for n in ("asyncify", "get_default_portal", "syncify"))
        assert {"asyncify", "get_default_portal", "syncify"} <= set(utils.__all__)
        """
    )
    assert out.stderr == ""


def test_deprecation_as_error_fails_the_import_after_the_home_loaded():
    out = run_python(
        """
        import sys
        try:
            import tavo_core.utils.concurrency
        except DeprecationWarning as e:
            print(e)
        print("tavo_core.concurrency" in sys.modules, "tavo_core.utils.concurrency" in sys.modules)
        """,
        args=("-W", "error::DeprecationWarning"),
    )
    assert out.stdout.splitlines() == [MESSAGE, "True False"]
