"""`from module import name` as native function bodies run it (rt::import_from)."""

import builtins
import importlib._bootstrap as bootstrap
import sys
import threading
import time

import _rt_test as rt


def test_import_from_a_module_that_replaces_itself_while_another_thread_waits(tmp_path, monkeypatch):
    # The module's first import runs in one thread; a second thread asks for a name meanwhile and is
    # handed, once the first finishes, the object the module replaced in sys.modules.
    (tmp_path / "self_replacing.py").write_text(
        "import sys, threading, types\n"
        "started.set()\n"
        "release.wait(10)\n"
        "real = types.ModuleType(__name__)\n"
        "real.VALUE = 42\n"
        "sys.modules[__name__] = real\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    started, release = threading.Event(), threading.Event()
    monkeypatch.setattr(builtins, "started", started, raising=False)
    monkeypatch.setattr(builtins, "release", release, raising=False)
    results = []
    first = threading.Thread(target=lambda: results.append(__import__("self_replacing").VALUE))
    first.start()
    assert started.wait(10)
    second = threading.Thread(target=lambda: results.append(rt.import_from("self_replacing", "VALUE")))
    second.start()
    deadline = time.monotonic() + 10
    while bootstrap._blocking_on.get(second.ident) is None and time.monotonic() < deadline:
        time.sleep(0.001)  # until the second thread waits for the module's lock
    release.set()
    first.join(10)
    second.join(10)
    sys.modules.pop("self_replacing", None)
    assert results == [42, 42]
