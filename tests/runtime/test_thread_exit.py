import os

import _rt_test

from _subprocess import run_python

EXT_DIR = os.path.dirname(_rt_test.__file__)

# At exit the interpreter ends a daemon thread that wakes up wanting the GIL by unwinding its stack
# (pthread_exit). A native frame on that stack must let the thread go quietly, never touch Python.
SCRIPT = f"""
import gc, sys, threading, time
sys.path.insert(0, {EXT_DIR!r})
import _rt_test

class SlowTeardown:
    def __del__(self, sleep=time.sleep):
        sleep(0.4)  # keeps finalisation going while the daemon thread wakes up

# A cycle is collected only by the final collection, after the daemon threads were told to end.
gc.disable()
cycle = SlowTeardown()
cycle.self = cycle
del cycle
started = threading.Event()

def worker():
    started.set()
    _rt_test.call_it(time.sleep, 0.15)

threading.Thread(target=worker, daemon=True).start()
started.wait()
print("ok")
"""


def test_daemon_thread_in_native_frame_ends_quietly_at_exit():
    for _ in range(3):
        out = run_python(SCRIPT, check=False, timeout=30)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "ok"
        assert out.stderr == ""
