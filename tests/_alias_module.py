"""Observations of a deprecated alias module, each in a fresh interpreter (the warning is issued once a process)."""

import json

from _subprocess import run_python


def home_of(alias):
    return alias.replace(".utils", "")


def import_report(tmp_path, alias, name, home=None):
    """Imports `alias` three ways from a `__main__` script under an 'always' filter; reports what it saw.

    The first import is on line 5 of the script, where the warning must be attributed. `same` compares the
    names of `__all__` (or, without one, every name bound but `warnings`) with those of `home`."""
    script = tmp_path / "app.py"
    script.write_text(
        "import json, sys, warnings\n"
        "import tavo_core.utils\n"
        "warnings.simplefilter('always')\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        f"    import {alias} as alias\n"
        f"    import {alias}\n"
        f"    from {alias} import {name}\n"
        f"import {home or home_of(alias)} as home\n"
        "exported = getattr(alias, '__all__', [k for k in vars(alias) if not k.startswith('__') and k != 'warnings'])\n"
        "namespace = {}\n"
        f"exec('from {alias} import *', namespace)\n"
        "print(json.dumps({\n"
        "    'warnings': [[w.category.__name__, str(w.message), w.filename, w.lineno] for w in caught],\n"
        "    'names': [k for k in vars(alias) if not k.startswith('__')],\n"
        "    'same': [getattr(alias, n) is getattr(home, n) for n in exported],\n"
        "    'all': getattr(alias, '__all__', None),\n"
        "    'star': sorted(k for k in namespace if k != '__builtins__'),\n"
        "    'doc': alias.__doc__,\n"
        "}))\n"
    )
    report = json.loads(run_python(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')").stdout)
    report["script"] = str(script)
    return report


def default_filter_stderr(alias):
    """What the interpreter's default warning filters print when `__main__` imports `alias`."""
    return run_python(f"import {alias}").stderr


def import_under_error_filter(alias, home=None):
    """With DeprecationWarning as an error: the message, then whether the home module and the alias are loaded."""
    home = home or home_of(alias)
    return run_python(
        f"""
        import sys
        try:
            import {alias}
        except DeprecationWarning as e:
            print(e)
        print({home!r} in sys.modules, {alias!r} in sys.modules)
        """,
        args=("-W", "error::DeprecationWarning"),
    ).stdout.splitlines()
