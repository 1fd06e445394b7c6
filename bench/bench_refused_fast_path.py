"""A fast path refused for what a process installed before first use costs no more than the plain call.

Each case runs in a fresh interpreter that installs a replacement first: a `functools.wraps` wrapper over
`json.dumps`, or a lazy-import proxy as `sys.modules["json"]`. Ours is `ContextConfig._safe_json_dumps`, the
twin bench_content's plain-Python ContextConfig calling the same `json.dumps`; the goal is at most 1.1 times
the twin.
"""

import json
import os
import subprocess
import sys

from _report import ROWS, Row

GOAL = 1.1

CHILD = """
import functools, json, sys, timeit
sys.path.insert(0, {here!r})
{install}
import _report
from bench_content import PyContextConfig
from tavo_core.schema import ContextConfig

ours, twin = ContextConfig(), PyContextConfig()
data = {{"source": "doc.pdf", "page": 3}}
assert ours._safe_json_dumps(data) == twin._safe_json_dumps(data)
_report.report({name!r}, _report.per_call(lambda: ours._safe_json_dumps(data), 20_000),
               _report.per_call(lambda: twin._safe_json_dumps(data), 20_000), goal={goal}, rounds=11)
row = _report.ROWS[-1]
print(json.dumps([row.ours, row.twin]))
"""

INSTALLS = {
    "refused_json_wraps_wrapper": """
dumps = json.dumps
json.dumps = functools.wraps(dumps)(lambda *args, **kwargs: dumps(*args, **kwargs))
""",
    "refused_json_lazy_proxy": """
class LazyModule:
    def __init__(self, module):
        self._module = module

    def __getattr__(self, name):
        return getattr(self._module, name)

sys.modules["json"] = LazyModule(json)
""",
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, install in INSTALLS.items():
        code = CHILD.format(here=here, install=install, name=name, goal=GOAL)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        *lines, figures = out.strip().split("\n")
        print(*lines, sep="\n")
        ours, twin = json.loads(figures)
        ROWS.append(Row(name, ours, twin, GOAL))


if __name__ == "__main__":
    main()
