"""The progress line of long commands, on standard error."""

from __future__ import annotations

import sys
import threading
import time
from typing import Optional


def _clock(seconds: float) -> str:
    s = int(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


def bytes_read() -> Optional[int]:
    """Bytes this process has read so far, by any thread and any reader;
    None off Linux."""
    try:
        with open("/proc/self/io", "rb") as f:
            for line in f:
                if line.startswith(b"rchar:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


class Progress:
    """A one-line progress display on standard error: redrawn in place on a
    terminal, a new line every few seconds elsewhere.

    It shows what the decoder reports: the rows decoded so far and the share
    of the input behind them (rows of the total for Parquet, the bytes of the
    rows decoded for CSV), so a reader running ahead, or a compressed input,
    never moves the bar ahead of the work.
    """

    def __init__(self) -> None:
        self.start = time.monotonic()
        self.tty = sys.stderr.isatty()
        self.interval = 0.1 if self.tty else 2.0
        self.last = self.start - (self.interval if self.tty else 0.0)
        self.drawn = False

    def update(self, rows: int, fraction: Optional[float], total_rows: Optional[int] = None,
               final: bool = False) -> None:
        now = time.monotonic()
        if not final and now - self.last < self.interval:
            return
        self.last = now
        elapsed = now - self.start
        if final:
            fraction = 1.0
        elif fraction is not None:
            # The last per cent is the output's end: written when it is.
            fraction = min(fraction, 0.99)
        parts = []
        if fraction is not None:
            filled = int(fraction * 24)
            parts.append(f"[{'#' * filled}{'.' * (24 - filled)}] {fraction * 100:3.0f}%")
        parts.append(f"{rows:,}/{total_rows:,} rows" if total_rows else f"{rows:,} rows")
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
