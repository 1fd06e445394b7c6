"""Instructions the package's own library spends per operation, counted with callgrind.

Each case runs N times and 2N times under `valgrind --tool=callgrind`; the difference of the self cost
of every function in the tavo_core shared library, divided by N, is the figure (start-up, imports and the
first calls cancel out), with the collector off and a fixed hash seed (a run's count of string look-ups
otherwise moves with the seed by a few percent). The interpreter's and third-party work is not counted.

With `--twins`, the emit cases of bench_event.py are counted instead for the whole process (interpreter,
libraries and all), ours against the plain-Python twin, with the collector on as in the benchmark and a
fixed hash seed: the verdict for rows whose times differ by less than a run's noise.

    .venv/bin/python bench/instructions.py [case ...]
    .venv/bin/python bench/instructions.py --twins [case ...]
"""

import os
import re
import subprocess
import sys
import tempfile

N = 2000

CASES = {
    "emit": """
from tavo_core.event import EventEmitter
from tavo_core.event.handler.event_handler import BaseEventHandler
from tavo_core.schema import Event
class Noop(BaseEventHandler):
    async def emit(self, event):
        pass
emitter = EventEmitter(handlers=[Noop()])
event = Event(value="x")
async def op():
    await emitter.emit(event)
""",
    "run": """
from tavo_core.schema import Component, main
class Echo(Component):
    @main
    async def go(self, value):
        return value
echo = Echo()
echo.log_level = logging.INFO  # the DEBUG markers are not logged
async def op():
    await echo.run(value=1)
""",
    "retry": """
from tavo_core.retry import RetryConfig, retry
config = RetryConfig(max_retries=3)
async def work(value):
    return value
async def op():
    await retry(work, 1, retry_config=config)
""",
    "cache_key": """
from tavo_core.schema.dynamic_component import _canonicalize_for_cache
primitives = {"model": "m", "temperature": 0.5, "top_k": 3, "stream": True, "seed": None}
def op():
    _canonicalize_for_cache(primitives)
""",
}

DRIVER = """
import asyncio, gc, inspect, logging, sys
from tavo_core.logging import LoggerManager
LoggerManager()
{body}
n = int(sys.argv[1])
gc.disable()  # a collection's walk through our objects would land in one run's count and not the other's
if inspect.iscoroutinefunction(op):
    async def many():
        for _ in range(n):
            await op()
    asyncio.run(many())
else:
    for _ in range(n):
        op()
"""


TWIN_CASES = {
    "emit_0_hooks": ("EventEmitter([B.NativeNoop()])", "B.PyEventEmitter([B.PyNoop()])"),
    "emit_2_python_hooks": ("EventEmitter([B.NativeNoop()], hooks=[B.PassHook(), B.PassHook()])",
                            "B.PyEventEmitter([B.PyNoop()], hooks=[B.PassHook(), B.PassHook()])"),
}

TWIN_DRIVER = """
import asyncio, sys
sys.path.insert(0, {bench!r})
import bench_event as B
from tavo_core.event import EventEmitter
from tavo_core.schema import Event
emitter, event = ({ours}, Event(value="token")) if sys.argv[2] == "ours" else ({twin}, B.PyEvent(value="token"))
n = int(sys.argv[1])
async def many():
    for _ in range(n):
        await emitter.emit(event)
asyncio.run(many())
"""


def program_total(path):
    text = subprocess.run(["callgrind_annotate", "--threshold=100", path], check=True, capture_output=True,
                          text=True).stdout
    return int(re.search(r"([\d,]+)\s+\(100\.0%\)\s+PROGRAM TOTALS", text).group(1).replace(",", ""))


def measure_twin(case, side, n):
    ours, twin = TWIN_CASES[case]
    script = TWIN_DRIVER.format(bench=os.path.dirname(os.path.abspath(__file__)), ours=ours, twin=twin)
    return callgrind(script, [str(n), side], program_total,
                     env=dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1"))


def library_cost(path):
    """Self cost of the functions whose object is the tavo_core library."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", "--show-percs=no", path],
                          check=True, capture_output=True, text=True).stdout
    total = 0
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\S.*\[(.*)\]\s*$", line)
        if m and os.path.basename(m.group(2)).startswith("tavo_core."):
            total += int(m.group(1).replace(",", ""))
    return total


def callgrind(script_text, args, cost, env=None):
    """`cost` of the callgrind profile of `script_text` run with `args`."""
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "case.py")
        with open(script, "w") as f:
            f.write(script_text)
        out = os.path.join(tmp, "cg.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable, script, *args],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        return cost(out)


def measure(case, n):
    return callgrind(DRIVER.format(body=CASES[case]), [str(n)], library_cost, env=dict(os.environ, PYTHONHASHSEED="0"))


def main():
    if sys.argv[1:2] == ["--twins"]:
        for case in sys.argv[2:] or list(TWIN_CASES):
            ours, twin = ((measure_twin(case, side, 15 * N) - measure_twin(case, side, 5 * N)) / (10 * N)
                          for side in ("ours", "twin"))
            print(f"{case:20} ours {ours:8,.0f}  twin {twin:8,.0f}  ratio {ours / twin:.2f}  (whole process, per emit)")
        return
    cases = sys.argv[1:] or list(CASES)
    for case in cases:
        one, two = measure(case, N), measure(case, 2 * N)
        print(f"{case:10} {(two - one) / N:10,.0f} instructions per operation")


if __name__ == "__main__":
    main()
