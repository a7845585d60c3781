"""The simulator's default ("ramp") signal, as the library must deliver it."""
from __future__ import annotations

import numpy as np


def expected_eeg(pkg_id: int, samples: int, channels: int) -> np.ndarray:
    g = pkg_id * samples + np.arange(samples)[:, None]
    raw = (g * 31 + np.arange(channels)[None, :] * 8191) % 65536
    return (raw - 32768).astype(np.int32)


def expected_acc(pkg_id: int, samples: int, channels: int) -> np.ndarray:
    g = pkg_id * samples + np.arange(samples)[:, None]
    return (((g * 13 + np.arange(channels)[None, :] * 2731) % 16384) - 8192).astype(np.int32)
