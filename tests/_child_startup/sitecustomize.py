"""Runs first in every interpreter a test starts (tests/_subprocess.py puts this folder in front of its
PYTHONPATH): that interpreter must load the builds of tavo_core and of the runtime test extension that the
suite's own process loaded, named in TAVO_TEST_BUILDS, one "name=library" a line. A child that found
another (an installed release, say) would pass or fail for that build's sake: it ends at once with
WRONG_BUILD instead, which tests/_subprocess.py turns into a failure.

It imports no module the interpreter has not loaded by then, and leaves the interpreter as it would have
been but for one more sys.meta_path entry."""

import os
import sys

WRONG_BUILD = 86  # the status tests/_subprocess.py looks for

_HERE = os.path.dirname(__file__)


class _SameBuild:
    """Asks the finders after it where a checked module comes from before any of them loads it."""

    def __init__(self, builds):
        self.builds = builds

    def find_spec(self, name, path=None, target=None):
        expected = self.builds.get(name) if path is None else None
        if expected is None:
            return None
        finders = list(sys.meta_path)
        mine = next((i for i, f in enumerate(finders) if f is self), len(finders))
        for finder in finders[mine + 1 :]:
            find = getattr(finder, "find_spec", None)
            spec = find(name, path, target) if find is not None else None
            if spec is not None:
                break
        else:
            return None
        if spec.origin is None or os.path.realpath(spec.origin) != os.path.realpath(expected):
            message = f"{name}: this interpreter found {spec.origin}, the suite runs {expected}\n"
            os.write(2, os.fsencode(message))
            os._exit(WRONG_BUILD)  # not SystemExit: the child's code may catch that
        return spec


def _install(text):
    builds = dict(line.split("=", 1) for line in text.splitlines() if line)
    finders = sys.meta_path
    # Ahead of the path finder, behind the built-in and frozen ones: the package's own finder, inserted at
    # index 2 when it starts, then lands where it would without this one.
    at = next((i for i, f in enumerate(finders) if getattr(f, "__name__", None) == "PathFinder"), len(finders))
    finders.insert(at, _SameBuild(builds))


if os.environ.get("TAVO_TEST_BUILDS"):
    _install(os.environ["TAVO_TEST_BUILDS"])

# The sitecustomize this one stands in front of, if any, runs as the interpreter would have run it and is
# the one left in sys.modules; with none, the ModuleNotFoundError tells site there is none, as it would have.
sys.path[:] = [p for p in sys.path if p != _HERE]
del sys.modules["sitecustomize"]
import sitecustomize  # noqa: E402, F401
