"""Plain-Python mergers written straight from their description: the oracle of the merger tests and
the twin of the merger benchmarks (quadratic overlap scan, every text split into all of its lines)."""

from typing import Any, Callable


def pick_first(values: list[Any]) -> Any:
    return values[0] if values else None


def pick_last(values: list[Any]) -> Any:
    return values[-1] if values else None


def concatenate(delimiter: str = "-") -> Callable[[list[Any]], str]:
    def _concat_with_delimiter(values: list[Any]) -> str:
        return delimiter.join(str(value) for value in values)

    return _concat_with_delimiter


def get_common_prefix(strings: list[str]) -> str:
    if not strings:
        return ""
    lines = [s.splitlines(keepends=True) for s in strings]
    counts = [len(split) for split in lines]
    prefix = []
    for i in range(min(counts)):
        line = lines[0][i]
        if any(split[i] != line for split in lines):
            break
        last_for_all = all(count == i + 1 for count in counts)
        if line.endswith("\n"):
            prefix.append(line)
        elif last_for_all and prefix:
            prefix.append(line)
        else:
            break
    return "".join(prefix)


def find_overlap(first_string: str, second_string: str, min_overlap: int = 1, max_window: int = 200) -> str:
    first_window = first_string[-max_window:] if max_window else ""
    second_window = second_string[:max_window]
    for length in range(min(len(first_window), len(second_window)), min_overlap - 1, -1):
        if first_window[len(first_window) - length:] == second_window[:length]:
            return second_window[:length]
    return ""


def build_merge_overlapping_strings(
    delimiter: str = "\n", min_overlap: int = 1, max_window: int = 200
) -> Callable[[list[str]], str]:
    def _merge_overlapping_strings(values: list[str]) -> str:
        parts = [str(value) for value in values]
        prefix = get_common_prefix(parts)
        parts = [part[len(prefix):] for part in parts]
        for i in range(len(parts) - 1):
            overlap = find_overlap(parts[i], parts[i + 1], min_overlap, max_window)
            if overlap:
                parts[i] = parts[i][: -len(overlap)]
        parts.insert(0, prefix)
        return delimiter.join(stripped for part in parts if (stripped := part.strip()))

    return _merge_overlapping_strings
