"""The context payload's JSON text against `json.dumps(value, ensure_ascii=False, indent=2)` on the same value.

Ours is `ContextConfig._safe_json_dumps`, which every record's `to_context` and `render` call; the twin is
json.dumps with the same arguments (its C encoder), so a ratio under 1 is faster than the interpreter's own.

Cases:
  floats_100k:      a list of 100k floats of every magnitude;
  short_texts_100k: a list of 100k short ASCII texts;
  ascii_text_10mb:  one ASCII text of 10 MB, lines of prose with a quote now and then;
  non_ascii_1mb:    one text of 1 MB (in characters) mixing Latin-1, Cyrillic and CJK;
  ints_100k:        a list of 100k ints, small and up to 2**62;
  records_20k:      a list of 20k nested records (texts, numbers, booleans, None, a list, a dict);
  small_record:     one record of five fields, as a chunk's metadata holds.
Times are per call, best of interleaved rounds.
"""

import json
import random

from _report import per_call, report

from tavo_core.schema.context_config import ContextConfig


def shapes():
    rng = random.Random(7)
    prose = "The quick brown fox jumps over the lazy dog, said the \"reader\" at line {}.\n"
    ascii_text = "".join(prose.format(i) for i in range(140_000))[: 10 * 1024 * 1024]
    words = ["été", "naïve", "Привет", "мир", "日本語", "テキスト", "façade", "中文"]
    non_ascii = " ".join(rng.choice(words) for _ in range(200_000))[:1_000_000]
    return [
        ("floats_100k", [rng.uniform(-1, 1) * 10 ** rng.randint(-8, 20) for _ in range(100_000)], 5),
        ("short_texts_100k", [f"item {i}" for i in range(100_000)], 5),
        ("ascii_text_10mb", ascii_text, 5),
        ("non_ascii_1mb", non_ascii, 10),
        ("ints_100k", [rng.randint(-(2**62), 2**62) >> rng.randint(0, 62) for _ in range(100_000)], 5),
        ("records_20k", [
            {"id": f"r{i}", "title": f"Record number {i}", "page": i, "score": i / 7, "draft": i % 2 == 0,
             "parent": None, "tags": ["a", "b", "c"], "meta": {"source": "doc.pdf", "lines": [i, i + 3]}}
            for i in range(20_000)
        ], 5),
        ("small_record", {"source": "doc.pdf", "page": 3, "title": "A short title", "score": 0.5,
                          "tags": ["a", "b"]}, 100_000),
    ]


def main():
    ours = ContextConfig()._safe_json_dumps
    for name, value, number in shapes():
        assert ours(value) == json.dumps(value, ensure_ascii=False, indent=2)
        report(f"json_{name}", per_call(lambda: ours(value), number),
               per_call(lambda: json.dumps(value, ensure_ascii=False, indent=2), number), what="json.dumps", rounds=9)


if __name__ == "__main__":
    main()
