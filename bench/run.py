"""Runs every benchmark in this directory (or those whose file names contain an argument); each prints its
lines as it goes, then one table of every result follows, with each goal and a MISS mark where it is missed."""

import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
import _report  # noqa: E402  (the one collector every bench file reports to)

for path in sorted(here.glob("bench_*.py")):
    if len(sys.argv) > 1 and not any(arg in path.stem for arg in sys.argv[1:]):
        continue
    print(f"== {path.stem}", flush=True)
    runpy.run_path(str(path), run_name="__main__")

print()
print("ratio = ours / twin (lower is better); times per unit of work, best of interleaved rounds")
print(_report.table())
