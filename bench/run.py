"""Runs every benchmark in this directory; each prints its ratios against a plain-Python twin."""

import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
for path in sorted(here.glob("bench_*.py")):
    if len(sys.argv) > 1 and not any(arg in path.stem for arg in sys.argv[1:]):
        continue
    print(f"== {path.stem}")
    runpy.run_path(str(path), run_name="__main__")
