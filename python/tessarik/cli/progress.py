"""The progress line of long commands, on standard error."""

from __future__ import annotations

import sys
import time
from typing import Optional


def _clock(seconds: float) -> str:
    s = int(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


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
