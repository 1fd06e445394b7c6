"""Runs code in a fresh interpreter, for effects that happen once per process (imports, warnings).

Every interpreter a test starts is started here. It keeps the caller's environment and PYTHONPATH (the suite
is pointed at the build under test that way: the sanitizer build, another checkout), with what the test
needs on the path put in front, and it must load the same builds of tavo_core and of the runtime test
extension as this process: one that loads another ends with WRONG_BUILD (see _child_startup/), which fails
the test."""

import importlib.machinery
import os
import pathlib
import select
import signal
import subprocess
import sys
import textwrap

_HERE = pathlib.Path(__file__).resolve().parent
_STARTUP = str(_HERE / "_child_startup")
WRONG_BUILD = 86

# The runtime test extension is built beside the package build, never installed; TAVO_RT_TEST_DIR picks
# another build of it (the sanitizer one, say).
RT_TEST_DIR = os.environ.get("TAVO_RT_TEST_DIR") or str(_HERE.parent / "build" / "rt-test")


def _library(name, where):
    spec = importlib.machinery.PathFinder.find_spec(name, where)
    return spec.origin if spec is not None else None


def own_builds():
    """{module: library} of tavo_core and the runtime test extension, as this process loaded them (or,
    not loaded yet, as it would)."""
    builds = {}
    root = sys.modules.get("tavo_core")
    # The package names its folder beside the library as its __path__; the library is the root module.
    builds["tavo_core"] = _library("tavo_core", [os.path.dirname(root.__path__[0])] if root else None)
    rt = sys.modules.get("_rt_test")
    builds["_rt_test"] = rt.__file__ if rt else _library("_rt_test", [RT_TEST_DIR])
    return {name: path for name, path in builds.items() if path}


def python_env(env=None, path=()):
    """The caller's environment with `env` over it and `path` in front of its PYTHONPATH, for a child that
    checks it loads this process's builds."""
    if env and "PYTHONPATH" in env:
        raise ValueError("a child keeps the caller's PYTHONPATH: give what it needs in front as path=")
    full = dict(os.environ, **(env or {}))
    caller = [full["PYTHONPATH"]] if full.get("PYTHONPATH") else []
    full["PYTHONPATH"] = os.pathsep.join([_STARTUP, *map(str, path), *caller])
    full["TAVO_TEST_BUILDS"] = "".join(f"{name}={lib}\n" for name, lib in own_builds().items())
    return full


# Options that make a child ignore PYTHONPATH or skip site (and so the check of its builds).
_UNCHECKED = {"-E", "-I", "-S"}


def _command(code, args, argv):
    if _UNCHECKED.intersection(args):
        raise ValueError(f"a child started with {sorted(_UNCHECKED.intersection(args))} escapes the check of its builds")
    return [sys.executable, *args, "-c", textwrap.dedent(code), *map(str, argv)]


def _check_build(proc, output):
    if proc.returncode == WRONG_BUILD:
        found = [line for line in output.splitlines() if "this interpreter found" in line]
        raise AssertionError(
            "a child interpreter loaded another build than this process's:\n" + "\n".join(found or [output])
        )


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
    _check_build(proc, proc.stderr)
    if check and proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


class PythonProcess(subprocess.Popen):
    """A child interpreter left running; waiting for one that ended with WRONG_BUILD fails the test."""

    def wait(self, timeout=None):
        code = super().wait(timeout)
        if code == WRONG_BUILD:
            builds = "; ".join(f"{name}: {lib}" for name, lib in own_builds().items())
            raise AssertionError(f"a child interpreter loaded another build than this process's ({builds}): "
                                 "its output names the one it found")
        return code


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
    return _start(PythonProcess, code, argv, env, path, args, popen)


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
    _check_build(proc, err)
    return subprocess.CompletedProcess(proc.args, proc.returncode, first + out, err)
