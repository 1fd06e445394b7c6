"""The line every benchmark prints, from interleaved rounds of a native case and its Python twin."""


def report(name, native_fn, python_fn, what="python", rounds=7):
    # Interleaved rounds (alternating which side goes first), so drift of a shared machine affects both
    # sides alike; the best round of each side is reported.
    native, python = [], []
    for r in range(rounds):
        pair = ((native_fn, native), (python_fn, python)) if r % 2 == 0 else ((python_fn, python), (native_fn, native))
        for fn, out in pair:
            out.append(fn())
    n, p = min(native) * 1e6, min(python) * 1e6
    print(f"{name}: native {n:.2f} us, {what} {p:.2f} us, ratio {n / p:.2f}")
