"""The time of sample 0 and the sample clock of a recording, fitted over its block stamps.

A block's stamp is the application-clock time of its first sample; it
carries the jitter of the block's arrival, and now and then one block comes
late. A straight line fitted through all stamps of a recording, robustly,
says when sample 0 was taken and how long one block lasts on the
application's clock (the box's sample clock may run a little fast or slow).
`kro record` uses the same fit for the start of its files.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Sequence

import numpy as np

# Points used for the fit: evenly spread over the recording, so that a night
# costs what a minute costs.
FIT_POINTS = 400
# A sample clock further off than this from its nominal rate is not believed:
# the nominal block duration is used instead.
MAX_RATE_ERROR = 0.01


@dataclass(frozen=True)
class StampLine:
    """stamp(position) = t0_ms + position * block_ms, on the application's clock.

    t0_ms: time of the first sample of block position 0; block_ms: duration of
    one block. sample_ms() is the duration of one sample given the samples per
    block.
    """

    t0_ms: float
    block_ms: float

    def at(self, position: float) -> float:
        """Application-clock ms of block position `position` (fractions allowed)."""
        return self.t0_ms + position * self.block_ms

    def position_of(self, ms: float) -> float:
        """Block position (with fraction) at application-clock time `ms`."""
        return (ms - self.t0_ms) / self.block_ms

    def sample_ms(self, samples_per_block: int) -> float:
        """Duration of one sample in application-clock ms."""
        return self.block_ms / samples_per_block


def fit_stamp_line(positions: Sequence[int], stamps: Sequence[float], nominal_block_ms: float) -> StampLine:
    """Fits the stamp line through blocks at `positions` (block index from the recording's start) with `stamps`.

    Robust to jitter and to single late blocks: the slope is the median of
    the pairwise slopes (Theil-Sen) of at most FIT_POINTS blocks, kept only
    within MAX_RATE_ERROR of `nominal_block_ms`; the intercept is the median
    of the stamps minus the slope. With fewer than two blocks the nominal
    duration is the slope. Raises ValueError without any block.
    """
    x = np.asarray(positions, dtype=np.float64)
    y = np.asarray(stamps, dtype=np.float64)
    if x.size == 0 or x.size != y.size:
        raise ValueError("the stamp line needs at least one block, with one stamp per position")
    if x.size > FIT_POINTS:
        pick = np.unique(np.linspace(0, x.size - 1, FIT_POINTS).round().astype(np.int64))
        x, y = x[pick], y[pick]
    slope = float(nominal_block_ms)
    if x.size >= 2:
        i, j = np.triu_indices(x.size, k=1)
        dx = x[j] - x[i]
        ok = dx > 0
        if ok.any():
            s = float(np.median((y[j] - y[i])[ok] / dx[ok]))
            if nominal_block_ms <= 0 or abs(s - nominal_block_ms) <= MAX_RATE_ERROR * nominal_block_ms:
                slope = s
    t0 = float(np.median(y - slope * x))
    return StampLine(t0, slope)
