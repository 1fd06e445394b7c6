"""The line every benchmark prints, from interleaved rounds of a native case, its Python twin and, where one
applies, its floor (the least any implementation must do: the same work written directly, without the
library's structure)."""

import timeit


def per_call(fn, number, globals=None):
    """A round for `report`: `fn` (a callable, or a statement run in `globals`) called `number` times;
    gives the seconds per call."""
    return lambda: timeit.timeit(fn, number=number, globals=globals) / number


def _us(seconds):
    us = seconds * 1e6
    return f"{us:.2f}" if us >= 1 else f"{us:.4f}"


def report(name, native_fn, python_fn, what="python", rounds=7, floor_fn=None):
    """Each function runs one round and returns the seconds per unit of work. After one warm-up round of
    each, rounds are interleaved (rotating which side goes first), so drift of a shared machine affects
    every side alike; the best round of each side is reported."""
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
    line = f"{name}: native {_us(n)} us, {what} {_us(p)} us, ratio {n / p:.2f}"
    if floor_fn is not None:
        f = min(sides[2][1])
        line += f", floor {_us(f)} us, {n / f:.2f}x floor"
    print(line)
