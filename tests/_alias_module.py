"""Observations of a deprecated alias module, each in a fresh interpreter (the warning is issued once a process).

The package loads its alias modules itself, silently; an application is warned at its first use of a name
through one, at the line of that use."""

import json

from _subprocess import run_python


def home_of(alias):
    return alias.replace(".utils", "")


def use_report(tmp_path, alias, name, home=None, first_use=None):
    """Imports `alias` from a `__main__` script under an 'always' filter, then uses its names three ways.

    The first use is on line 9 of the script (by default `from alias import name`), where the warning must be
    attributed. `before` lists the names bound before any use and `listed` what `dir()` gave then; `same`
    compares the names of `__all__` (or, without one, every name bound but `warnings`) with those of `home`."""
    script = tmp_path / "app.py"
    script.write_text(
        "import json, sys, warnings\n"
        "import tavo_core.utils\n"
        "warnings.simplefilter('always')\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        f"    import {alias}\n"
        f"    module = sys.modules[{alias!r}]\n"
        "    before = [k for k in vars(module) if not k.startswith('__')]\n"
        "    listed = dir(module)\n"
        f"    {first_use or f'from {alias} import {name}'}\n"
        f"    from {alias} import {name}\n"
        "    namespace = {}\n"
        f"    exec('from {alias} import *', namespace)\n"
        f"import {home or home_of(alias)} as home\n"
        "exported = getattr(module, '__all__', [k for k in vars(module) if not k.startswith('__') and k != 'warnings'])\n"
        "print(json.dumps({\n"
        "    'warnings': [[w.category.__name__, str(w.message), w.filename, w.lineno] for w in caught],\n"
        "    'before': before,\n"
        "    'listed': listed,\n"
        "    'names': [k for k in vars(module) if not k.startswith('__')],\n"
        "    'same': [getattr(module, n) is getattr(home, n) for n in exported],\n"
        "    'all': getattr(module, '__all__', None),\n"
        "    'star': sorted(k for k in namespace if k != '__builtins__'),\n"
        "    'doc': module.__doc__,\n"
        "}))\n"
    )
    report = json.loads(run_python(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')").stdout)
    report["script"] = str(script)
    return report


def default_filter_stderr(alias, name):
    """What the interpreter's default warning filters print when `__main__` imports `alias`, then uses `name`."""
    return run_python(f"import {alias}\nfrom {alias} import {name}\n").stderr


def use_under_error_filter(alias, name, home=None):
    """With DeprecationWarning as an error: the import, then two uses of `name`; what each use raised, then
    whether the home module and the alias are loaded."""
    home = home or home_of(alias)
    return run_python(
        f"""
        import sys
        import {alias}
        for _ in range(2):
            try:
                from {alias} import {name}
            except DeprecationWarning as e:
                print(e)
        print({home!r} in sys.modules, {alias!r} in sys.modules)
        """,
        args=("-W", "error::DeprecationWarning"),
    ).stdout.splitlines()
