"""Runs code in a fresh interpreter, for effects that happen once per process (imports, warnings)."""

import os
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
