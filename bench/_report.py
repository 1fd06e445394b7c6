"""The line every benchmark prints, from interleaved rounds of a native case and its Python twin."""

import timeit


def per_call(fn, number, globals=None):
    """A round for `report`: `fn` (a callable, or a statement run in `globals`) called `number` times;
    gives the seconds per call."""
    return lambda: timeit.timeit(fn, number=number, globals=globals) / number


def _us(seconds):
    us = seconds * 1e6
    return f"{us:.2f}" if us >= 1 else f"{us:.4f}"


def report(name, native_fn, python_fn, what="python", rounds=7):
    """Each function runs one round and returns the seconds per unit of work. After one warm-up round of
    each, rounds are interleaved (alternating which side goes first), so drift of a shared machine affects
    both sides alike; the best round of each side is reported."""
    native_fn(), python_fn()
    native, python = [], []
    for r in range(rounds):
        pair = ((native_fn, native), (python_fn, python)) if r % 2 == 0 else ((python_fn, python), (native_fn, native))
        for fn, out in pair:
            out.append(fn())
    n, p = min(native), min(python)
    print(f"{name}: native {_us(n)} us, {what} {_us(p)} us, ratio {n / p:.2f}")
