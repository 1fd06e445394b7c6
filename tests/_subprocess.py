"""Runs code in a fresh interpreter, for effects that happen once per process (imports, warnings).

Every interpreter a test starts is started here. It keeps the caller's environment and PYTHONPATH (the suite
is pointed at the build under test that way: the sanitizer build, another checkout), with what the test
needs on the path put in front."""

import os
import pathlib
import select
import signal
import subprocess
import sys
import textwrap

_HERE = pathlib.Path(__file__).resolve().parent

# The runtime test extension is built beside the package build, never installed; TAVO_RT_TEST_DIR picks
# another build of it (the sanitizer one, say).
RT_TEST_DIR = os.environ.get("TAVO_RT_TEST_DIR") or str(_HERE.parent / "build" / "rt-test")


def python_env(env=None, path=()):
    """The caller's environment with `env` over it and `path` in front of its PYTHONPATH."""
    if env and "PYTHONPATH" in env:
        raise ValueError("a child keeps the caller's PYTHONPATH: give what it needs in front as path=")
    full = dict(os.environ, **(env or {}))
    caller = [full["PYTHONPATH"]] if full.get("PYTHONPATH") else []
    full["PYTHONPATH"] = os.pathsep.join([*map(str, path), *caller])
    return full


def _command(code, args, argv):
    return [sys.executable, *args, "-c", textwrap.dedent(code), *map(str, argv)]


def run_python(code, env=None, check=True, timeout=60, args=(), path=(), argv=()):
    """Runs `code` (dedented) with interpreter options `args` and `sys.argv[1:]` `argv`; `path` goes in
    front of PYTHONPATH. The finished process; with `check`, one that failed fails the test."""
    proc = subprocess.run(
        _command(code, args, argv),
        capture_output=True,
        text=True,
        env=python_env(env, path),
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


def _start(cls, code, argv, env, path, args, popen):
    return cls(
        _command(code, args, argv),
        env=python_env(env, path),
        # A suite run as a background job inherits SIGINT ignored, and an interpreter that starts with SIGINT
        # ignored installs no KeyboardInterrupt handler: the child starts with the default, as from a shell.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        **popen,
    )


def start_python(code, *argv, env=None, path=(), args=(), **popen):
    """Starts `code` (dedented) with `sys.argv[1:]` `argv` and SIGINT at its default, to run beside the test;
    `popen` goes to subprocess.Popen."""
    return _start(subprocess.Popen, code, argv, env, path, args, popen)


def interrupt_python(code, timeout=60, path=()):
    """Runs code in a fresh interpreter and sends it SIGINT once it has printed its first line (when it is
    where it is to be interrupted); returns the finished process. A process that prints nothing or does
    not end within the time limit is killed and fails the test."""
    pipes = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True}
    proc = _start(subprocess.Popen, code, (), None, path, (), pipes)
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
