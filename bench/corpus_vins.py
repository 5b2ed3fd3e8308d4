"""The benchmark corpus (bench/corpus.txt), repeated to any length."""

import sys


def corpus_vins(path: str, rows: int) -> list:
    """`rows` VINs: the corpus file's lines, repeated as often as needed."""
    try:
        with open(path) as f:
            corpus = [line.rstrip("\n") for line in f if line.strip()]
    except FileNotFoundError:
        sys.exit(f"{path} is missing: run bench/make_corpus.py first")
    return (corpus * (rows // len(corpus) + 1))[:rows]
