"""What importing `tavo_core.schema` costs beyond the dependencies it imports.

Each round starts two fresh interpreters that first import every module outside the package that
`import tavo_core.schema` loads, and build one throwaway pydantic model (pydantic's own first-model work:
its plugin look-up over the installed distributions), then time `import tavo_core.schema` alone. The median
over the rounds is reported; the goal is under 5 ms.
"""

import json
import statistics
import subprocess
import sys

ROUNDS = 11

LIST_DEPENDENCIES = (
    "import sys, json; before = set(sys.modules); import tavo_core.schema; "
    "print(json.dumps([m for m in sys.modules if m not in before and m.split('.')[0] != 'tavo_core']))"
)

TIMED = """
import importlib, time
for name in {deps!r}:
    try:
        importlib.import_module(name)
    except Exception:
        pass
import pydantic
class _Warm(pydantic.BaseModel):
    x: int = 0
start = time.perf_counter()
import tavo_core.schema
print(time.perf_counter() - start)
"""


def main():
    deps = json.loads(subprocess.check_output([sys.executable, "-c", LIST_DEPENDENCIES]))
    code = TIMED.format(deps=deps)
    times = [float(subprocess.check_output([sys.executable, "-c", code])) * 1e3 for _ in range(ROUNDS)]
    print(f"import tavo_core.schema beyond its dependencies: native {statistics.median(times):.2f} ms "
          f"(median of {ROUNDS} fresh interpreters, best {min(times):.2f} ms), goal under 5 ms")


if __name__ == "__main__":
    main()
