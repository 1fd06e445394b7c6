"""The interpreters tests start load the builds under test: the caller's PYTHONPATH is kept, and a child
that finds another build of the package or of the runtime test extension fails the test that started it."""

import os
import re
import shutil
import subprocess

import pytest
from _subprocess import own_builds, run_python, start_python


@pytest.mark.parametrize("name", ["tavo_core", "_rt_test"])
def test_a_child_that_finds_another_build_fails(name, tmp_path):
    mine = own_builds()[name]
    shutil.copy(mine, tmp_path)
    copy = str(tmp_path / os.path.basename(mine))
    # Even a child that would swallow the failed import, or whose failure is not checked.
    code = f"try:\n    import {name}\nexcept BaseException:\n    pass"
    with pytest.raises(AssertionError) as failure:
        run_python(code, path=[tmp_path], check=False)
    assert f"{name}: this interpreter found {copy}, the suite runs {mine}" in str(failure.value)
    proc = start_python(code, path=[tmp_path], stderr=subprocess.DEVNULL)
    with pytest.raises(AssertionError, match=re.escape(mine)):
        proc.wait(60)


def test_a_child_keeps_the_callers_path_and_sitecustomize(tmp_path, monkeypatch):
    needed, callers = tmp_path / "needed", tmp_path / "callers"
    needed.mkdir()
    callers.mkdir()
    (callers / "sitecustomize.py").write_text("import sys\nsys.customized = True\n")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(callers), os.environ.get("PYTHONPATH")])))
    out = run_python(
        f"""
        import sys, sitecustomize, tavo_core
        print(sys.path.index({str(needed)!r}) < sys.path.index({str(callers)!r}))
        print(sys.customized, sitecustomize.__file__)
        print([p for p in sys.path if p.endswith("_child_startup")])
        """,
        path=[needed],
    )
    assert out.stdout.splitlines() == ["True", f"True {callers / 'sitecustomize.py'}", "[]"]


@pytest.mark.parametrize("option", ["-E", "-I", "-S"])
def test_a_child_that_would_escape_the_check_is_not_started(option):
    with pytest.raises(ValueError, match="escapes the check of its builds"):
        run_python("import tavo_core", args=[option])
