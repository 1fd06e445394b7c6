"""The line every benchmark prints, from interleaved rounds of a native case, its Python twin and, where one
applies, its floor (the least any implementation must do: the same work written directly, without the
library's structure); every result is also kept for the one table that bench/run.py prints at the end."""

import timeit
from dataclasses import dataclass

# What a ratio must not exceed unless the benchmark names its own goal: at or under the plain-Python twin.
DEFAULT_GOAL = 1.0


@dataclass
class Row:
    name: str
    ours: float  # seconds per unit of work, or the figure itself for a lone figure
    twin: float | None
    goal: float | None  # the largest ratio (or figure) that meets the goal; None: no goal
    unit: str = "us"
    twin_kind: str = "python"

    @property
    def ratio(self):
        return None if self.twin is None else self.ours / self.twin

    @property
    def missed(self):
        value = self.ours if self.twin is None else self.ratio
        return self.goal is not None and value > self.goal


ROWS: list[Row] = []


def per_call(fn, number, globals=None):
    """A round for `report`: `fn` (a callable, or a statement run in `globals`) called `number` times;
    gives the seconds per call."""
    return lambda: timeit.timeit(fn, number=number, globals=globals) / number


def _us(seconds):
    us = seconds * 1e6
    return f"{us:.2f}" if us >= 1 else f"{us:.4f}"


def report(name, native_fn, python_fn, what="python", rounds=7, floor_fn=None, goal=DEFAULT_GOAL, floor_goal=None):
    """Each function runs one round and returns the seconds per unit of work. After one warm-up round of
    each, rounds are interleaved (rotating which side goes first), so drift of a shared machine affects
    every side alike; the best round of each side is reported. `goal` bounds ours / twin, `floor_goal`
    ours / floor."""
    sides = [(native_fn, []), (python_fn, [])]
    if floor_fn is not None:
        sides.append((floor_fn, []))
    for fn, _ in sides:
        fn()
    for r in range(rounds):
        k = r % len(sides)
        for fn, out in sides[k:] + sides[:k]:
            out.append(fn())
    n, p = min(sides[0][1]), min(sides[1][1])
    ROWS.append(Row(name, n, p, goal, twin_kind=what))
    line = f"{name}: native {_us(n)} us, {what} {_us(p)} us, ratio {n / p:.2f}"
    if floor_fn is not None:
        f = min(sides[2][1])
        ROWS.append(Row(f"{name} (vs floor)", n, f, floor_goal, twin_kind="floor"))
        line += f", floor {_us(f)} us, {n / f:.2f}x floor"
    print(line)


def figure(name, value, unit, goal=None):
    """A result without a twin (a time in ms, a memory growth in bytes): kept for the table as it is."""
    ROWS.append(Row(name, value, None, goal, unit=unit))


def _cell(value, unit):
    if unit == "us":
        return f"{_us(value)} us"
    return f"{value:.2f} {unit}" if isinstance(value, float) else f"{value} {unit}"


def table(rows=None):
    """Every result so far as one table: benchmark, ours, twin, ratio, goal, and MISS where the goal is
    missed (a ratio above its goal, or a lone figure above its bound)."""
    rows = ROWS if rows is None else rows
    header = ("benchmark", "ours", "twin", "ratio", "goal", "")
    lines = []
    for r in rows:
        twin = "-" if r.twin is None else f"{_cell(r.twin, r.unit)} ({r.twin_kind})"
        ratio = "-" if r.ratio is None else f"{r.ratio:.2f}"
        if r.goal is None:
            goal = "-"
        elif r.twin is None:
            goal = f"<= {_cell(r.goal, r.unit)}"
        else:
            goal = f"<= {r.goal:.2f}"
        lines.append((r.name, _cell(r.ours, r.unit), twin, ratio, goal, "MISS" if r.missed else ""))
    widths = [max(len(line[i]) for line in [header, *lines]) for i in range(len(header))]

    def fmt(cells):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"

    out = [fmt(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [fmt(line) for line in lines]
    missed = sum(r.missed for r in rows)
    out.append(f"{len(rows)} results, {missed} missing their goal")
    return "\n".join(out)
