"""The progress line of long commands, on standard error."""

from __future__ import annotations

import os
import sys
import threading
import time
from pathlib import Path
from typing import Callable, List, Optional


def _clock(seconds: float) -> str:
    s = int(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


def bytes_read() -> Optional[int]:
    """Bytes this process has read so far, by any thread and any reader
    (the native Parquet reader, pyarrow's CSV reader); None off Linux."""
    try:
        with open("/proc/self/io", "rb") as f:
            for line in f:
                if line.startswith(b"rchar:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def input_files(src: str) -> List[str]:
    """The files the decode reads: the file itself, or the directory's Parquet files."""
    if os.path.isdir(src):
        return sorted(str(p) for p in Path(src).iterdir() if p.suffix == ".parquet")
    return [src]


def input_bytes(src: str) -> int:
    try:
        return sum(os.path.getsize(f) for f in input_files(src))
    except OSError:
        return 0


class Progress:
    """A one-line progress display on standard error: redrawn in place on a
    terminal, a new line every few seconds elsewhere.

    The share done is the share of the input's bytes read, which holds for
    every input and output format without touching the data path; rows are
    shown when something counts them.
    """

    def __init__(self, total_bytes: int, total_rows: Optional[int], read_at_start: Optional[int]) -> None:
        self.total_bytes = total_bytes
        self.total_rows = total_rows
        self.read_at_start = read_at_start
        self.start = time.monotonic()
        self.tty = sys.stderr.isatty()
        self.interval = 0.1 if self.tty else 2.0
        self.last = self.start - (self.interval if self.tty else 0.0)
        self.drawn = False

    def _fraction(self) -> Optional[float]:
        read = bytes_read()
        if read is None or self.read_at_start is None or self.total_bytes <= 0:
            return None
        # Readers read ahead of the decode; the last per cent waits for the end.
        return min((read - self.read_at_start) / self.total_bytes, 0.99)

    def update(self, rows: Optional[int], final: bool = False) -> None:
        now = time.monotonic()
        if not final and now - self.last < self.interval:
            return
        self.last = now
        elapsed = now - self.start
        fraction = 1.0 if final else self._fraction()
        parts = []
        if fraction is not None:
            filled = int(fraction * 24)
            parts.append(f"[{'#' * filled}{'.' * (24 - filled)}] {fraction * 100:3.0f}%")
        if rows is not None:
            parts.append(f"{rows:,}/{self.total_rows:,} rows" if self.total_rows else f"{rows:,} rows")
            parts.append(f"{int(rows / elapsed if elapsed > 0 else 0.0):,} rows/s")
        parts.append(f"{_clock(elapsed)} elapsed")
        if not final and fraction is not None and fraction >= 0.01:
            parts.append(f"ETA {_clock(elapsed * (1 - fraction) / fraction)}")
        line = "  ".join(parts)
        if self.tty:
            sys.stderr.write("\r" + line + "\x1b[K" + ("\n" if final else ""))
        else:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()
        self.drawn = not final

    def abandon(self) -> None:
        if self.tty and self.drawn:
            sys.stderr.write("\n")
            sys.stderr.flush()


def with_progress(job: Callable[[], int], progress: Optional[Progress],
                  counter: List[Optional[int]]) -> int:
    """Runs the write on this thread, where a signal stops even the native
    to_parquet within a fraction of a second and lets it remove its own
    staged file, while a helper thread draws the progress bar."""
    if progress is None:
        return job()
    done = threading.Event()

    def draw() -> None:
        while not done.wait(0.1):
            progress.update(counter[0])

    drawer = threading.Thread(target=draw, name="tessarik-progress", daemon=True)
    drawer.start()
    try:
        return job()
    finally:
        done.set()
        drawer.join()




class Stages:
    """The progress line of a job told only its stages (`tessarik data
    build`): the stage, the bytes read so far and the time it has taken,
    redrawn in place on the terminal by a helper thread."""

    def __init__(self) -> None:
        self._text = ""
        self._lock = threading.Lock()
        self._done: Optional[threading.Event] = None
        self._thread: Optional[threading.Thread] = None
        self._start = time.monotonic()
        self._read_at_start = bytes_read()

    def stage(self, text: str) -> None:
        with self._lock:
            self._text = text
            self._start = time.monotonic()
            self._read_at_start = bytes_read()
        self._show()  # at once: a short stage is seen too
        if self._thread is None:
            self._done = threading.Event()
            self._thread = threading.Thread(target=self._draw, args=(self._done,),
                                            name="tessarik-progress", daemon=True)
            self._thread.start()

    def _line(self) -> str:
        with self._lock:
            text, start, at_start = self._text, self._start, self._read_at_start
        parts = [text]
        read = bytes_read()
        if read is not None and at_start is not None and read - at_start >= 1_000_000:
            parts.append(f"{(read - at_start) / 1e6:,.0f} MB read")
        parts.append(f"{_clock(time.monotonic() - start)} elapsed")
        return "  ".join(parts)

    def _show(self) -> None:
        sys.stderr.write("\r" + self._line() + "\x1b[K")
        sys.stderr.flush()

    def _draw(self, done: threading.Event) -> None:
        while not done.wait(0.2):
            self._show()

    def close(self) -> None:
        """Stops drawing and clears the line; a later stage starts again."""
        if self._thread is None:
            return
        assert self._done is not None
        self._done.set()
        self._thread.join()
        self._thread = None
        sys.stderr.write("\r\x1b[K")
        sys.stderr.flush()
