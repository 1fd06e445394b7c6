"""The data utilities against plain-Python twins written from the same description, same dependencies.

Cases:
  merge_overlapping: 200 parts of about 2 KB under one heading line, neighbours overlapping by 100
    characters, default window (200);
  merge_repetitive_wN: 50 parts of 'a' * N followed by 'c', window N: no overlap, and every candidate
    length of a scan compares almost N characters (N = 1000 and 2000: ours grows linearly, the scan's
    quadratically);
  format_chunk: one chunk with rank, score and three metadata entries;
  chunk_metadata_merge: 1000 metadata dictionaries of 20 keys, the default mergers (the deprecated
    pick functions, both sides, warnings ignored);
  cosine: a vector of 768 against 10 000 rows, NumPy arrays in (the twin converts with np.array, which
    copies them); and against 1 000 rows given as lists, which both sides must convert.
Times are per call, best of several rounds.
"""
import os
import random
import sys
import time
import warnings

import numpy as np
from scipy.spatial.distance import cdist

from tavo_core.constants import DefaultChunkMetadata
from tavo_core.schema.chunk import Chunk
from tavo_core.utils.chunk_metadata_merger import ChunkMetadataMerger
from tavo_core.utils.event_formatter import format_chunk_for_logging
from tavo_core.utils.mergers import _build_merge_overlapping_strings, pick_first, pick_last
from tavo_core.utils.repr import MAX_PREVIEW_LENGTH
from tavo_core.utils.similarity import cosine

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(os.path.dirname(here), "tests"))
from _merger_reference import build_merge_overlapping_strings as py_build_merge  # noqa: E402
from _report import report  # noqa: E402

# ---- the plain-Python twins -------------------------------------------------------------------------


def py_format_chunk_for_logging(chunk, rank=None, include_score=True, include_metadata=True):
    if chunk.is_text():
        content = chunk.content[:MAX_PREVIEW_LENGTH] + ("..." if len(chunk.content) > MAX_PREVIEW_LENGTH else "")
    else:
        content = "(Binary content)"
    message = f"ID: {chunk.id}\n    Content: {content}"
    if chunk.score is not None and include_score:
        message += f"\n    Score: {chunk.score}"
    if chunk.metadata and include_metadata:
        message += "\n    Metadata:"
        for key, value in chunk.metadata.items():
            message += f"\n      - {key}: {value}"
    if rank:
        message = f"Rank: {rank}\n    {message}"
    return f"\n  - {message}"


class PyChunkMetadataMerger:
    def __init__(self, merger_func_map=None, default_merger_func=None, retained_keys=None):
        self.merger_map = merger_func_map or {
            DefaultChunkMetadata.PREV_CHUNK_ID: pick_first,
            DefaultChunkMetadata.NEXT_CHUNK_ID: pick_last,
        }
        self.default_merger = default_merger_func or pick_first
        self.retained_keys = retained_keys

    def merge(self, metadatas):
        if not metadatas:
            return {}
        merged = {}
        for key in self._get_retained_keys(metadatas):
            values = [metadata[key] for metadata in metadatas]
            merger = self.merger_map[key] if key in self.merger_map else self.default_merger
            merged[key] = merger(values)
        return merged

    def _get_retained_keys(self, metadatas):
        common = set.intersection(*(set(metadata.keys()) for metadata in metadatas))
        retained = self.retained_keys or common
        missing = retained - common
        if missing:
            raise ValueError(f"The following keys are missing in the metadata: {missing}")
        return retained


def py_cosine(vector, matrix):
    vector = np.array(vector).reshape(1, -1)
    matrix = np.array(matrix)
    return (1 - cdist(matrix, vector, metric="cosine")).flatten().tolist()


# ---- cases ------------------------------------------------------------------------------------------


def timed(fn, calls):
    def run():
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        return (time.perf_counter() - start) / calls

    return run


def overlapping_parts():
    rng = random.Random(5)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]

    def text(n):
        out = []
        while sum(len(w) + 1 for w in out) < n:
            out.append(rng.choice(words) + (".\n" if rng.random() < 0.1 else ""))
        return " ".join(out)[:n]

    body = [text(1900) for _ in range(200)]
    tails = [text(100) for _ in range(200)]
    # part i: heading, its own text, then the text that part i + 1 starts with
    return [f"Report 7\n{tails[i - 1] if i else ''}{body[i]}{tails[i]}" for i in range(200)]


def main():
    warnings.simplefilter("ignore", DeprecationWarning)

    parts = overlapping_parts()
    merge, py_merge = _build_merge_overlapping_strings(), py_build_merge()
    assert merge(parts) == py_merge(parts)
    report("merge_overlapping", timed(lambda: merge(parts), 20), timed(lambda: py_merge(parts), 20))

    for window in (1000, 2000):
        repetitive = ["a" * window + "c"] * 50
        merge, py_merge = _build_merge_overlapping_strings("\n", 1, window), py_build_merge("\n", 1, window)
        assert merge(repetitive) == py_merge(repetitive)
        report(f"merge_repetitive_w{window}", timed(lambda: merge(repetitive), 5), timed(lambda: py_merge(repetitive), 5), goal=0.2)

    chunk = Chunk(id="c1", content="The quick brown fox jumps over the lazy dog", score=0.5,
                  metadata={"source": "a.txt", "page": 3, "tags": ["x", "y"]})
    assert format_chunk_for_logging(chunk, 1) == py_format_chunk_for_logging(chunk, 1)
    report("format_chunk", timed(lambda: format_chunk_for_logging(chunk, 1), 20_000),
           timed(lambda: py_format_chunk_for_logging(chunk, 1), 20_000), goal=0.8)

    keys = ["previous_chunk", "next_chunk"] + [f"key_{i}" for i in range(18)]
    metadatas = [{k: f"{k}-{i}" for k in keys} for i in range(1000)]
    merger, py_merger = ChunkMetadataMerger(), PyChunkMetadataMerger()
    assert merger.merge(metadatas) == py_merger.merge(metadatas)
    report("chunk_metadata_merge", timed(lambda: merger.merge(metadatas), 200),
           timed(lambda: py_merger.merge(metadatas), 200))

    rng = np.random.default_rng(3)
    vector, matrix = rng.normal(size=768), rng.normal(size=(10_000, 768))
    assert np.allclose(cosine(vector, matrix), py_cosine(vector, matrix))
    report("cosine_10k_x_768", timed(lambda: cosine(vector, matrix), 10), timed(lambda: py_cosine(vector, matrix), 10))
    # Lists in: both sides convert them, so only the work after the conversion differs.
    vector_list, matrix_list = vector.tolist(), matrix[:1000].tolist()
    report("cosine_lists_1k_x_768", timed(lambda: cosine(vector_list, matrix_list), 5),
           timed(lambda: py_cosine(vector_list, matrix_list), 5))


if __name__ == "__main__":
    main()
