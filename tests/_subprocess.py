"""Runs code in a fresh interpreter, for effects that happen once per process (imports, warnings)."""

import os
import select
import signal
import subprocess
import sys
import textwrap


def run_python(code, env=None, check=True, timeout=60, args=()):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


def interrupt_python(code, timeout=60):
    """Runs code in a fresh interpreter and sends it SIGINT once it has printed its first line (when it is
    where it is to be interrupted); returns the finished process. A process that prints nothing or does
    not end within the time limit is killed and fails the test."""
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        # A suite started as a background job of a shell inherits SIGINT ignored, and an interpreter that
        # starts with SIGINT ignored installs no KeyboardInterrupt handler: the child starts with the default.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        if not select.select([proc.stdout], [], [], timeout)[0]:
            raise AssertionError("the process printed nothing in time")
        first = proc.stdout.readline()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
    except BaseException:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError(f"killed\nstdout:\n{out}\nstderr:\n{err}")
    return subprocess.CompletedProcess(proc.args, proc.returncode, first + out, err)
