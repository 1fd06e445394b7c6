"""What importing `tavo_core.schema` costs beyond the dependencies it imports.

Two measures, each over fresh interpreters, median reported; the goal is under 5 ms:
- `python -X importtime -c "import tavo_core.schema"`: the self times of the package's own modules (the
  time spent in their bodies, the imports of other packages taken out), summed;
- wall time of `import tavo_core.schema` in an interpreter that first imported every module outside the
  package that it loads, and built one throwaway pydantic model (pydantic's own first-model work: its
  plugin look-up over the installed distributions).
"""

import json
import statistics
import subprocess
import sys

from _report import figure

ROUNDS = 11
GOAL_MS = 5.0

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


def importtime_share_ms():
    """The package's own share in one `-X importtime` run: the summed self times of its modules, in ms."""
    err = subprocess.run([sys.executable, "-X", "importtime", "-c", "import tavo_core.schema"],
                         capture_output=True, text=True, check=True).stderr
    total_us = 0
    for line in err.splitlines():
        if not line.startswith("import time:") or "|" not in line:
            continue
        self_us, _, name = (part.strip() for part in line[len("import time:"):].split("|"))
        if self_us.isdigit() and name.split(".")[0] == "tavo_core":
            total_us += int(self_us)
    return total_us / 1e3


def main():
    share = [importtime_share_ms() for _ in range(ROUNDS)]
    deps = json.loads(subprocess.check_output([sys.executable, "-c", LIST_DEPENDENCIES]))
    code = TIMED.format(deps=deps)
    times = [float(subprocess.check_output([sys.executable, "-c", code])) * 1e3 for _ in range(ROUNDS)]
    print(f"import tavo_core.schema, -X importtime share of the package's modules: {statistics.median(share):.2f} ms "
          f"(median of {ROUNDS}, best {min(share):.2f} ms), goal under {GOAL_MS:.0f} ms")
    print(f"import tavo_core.schema beyond its dependencies: native {statistics.median(times):.2f} ms "
          f"(median of {ROUNDS} fresh interpreters, best {min(times):.2f} ms), goal under {GOAL_MS:.0f} ms")
    figure("import tavo_core.schema, -X importtime share", statistics.median(share), "ms", goal=GOAL_MS)
    figure("import tavo_core.schema beyond its dependencies", statistics.median(times), "ms", goal=GOAL_MS)


if __name__ == "__main__":
    main()
