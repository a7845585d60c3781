"""One data block as the application reads it."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Scale:
    """Linear map from raw counts to physical units: phys = raw * gain + offset."""

    gain: float
    offset: float
    unit: str

    @classmethod
    def of(cls, phy_min: float, phy_max: float, dig_min: int, dig_max: int, unit: str) -> "Scale":
        """The scale that maps dig_min..dig_max onto phy_min..phy_max (all zero for an empty range)."""
        # The EDF convention: dig_min..dig_max spans phy_min..phy_max.
        if dig_max == dig_min or phy_max == phy_min:
            return cls(0.0, 0.0, unit)
        gain = (phy_max - phy_min) / (dig_max - dig_min)
        return cls(gain, phy_min - dig_min * gain, unit)

    def apply(self, raw: np.ndarray) -> np.ndarray:
        """Raw counts to physical values (float64)."""
        phys = raw * self.gain
        if self.offset:  # zero for the usual symmetric ranges: saves a pass
            phys += self.offset
        return phys


class Block:
    """One block of samples from a box.

    raw_eeg: int32 array (samples, channels) of raw counts (-32768..32767);
    eeg: the same in physical units (eeg_unit, normally uV), float64;
    raw_acc / acc: the accelerometer, (acc samples, 3) raw counts and mG;
    time_stamp: application-clock ms of the block (its first sample);
    pkg_id: the box's packet number; notify_id: the running block number
    (0 for the first block of an acquisition); filled: True for an all-zero
    block standing in for a lost packet.
    """

    __slots__ = ("time_stamp", "pkg_id", "notify_id", "filled", "raw_eeg", "raw_acc", "_eeg_scale", "_acc_scale",
                 "_eeg", "_acc")

    def __init__(self, time_stamp: int, pkg_id: int, notify_id: int, filled: bool, raw_eeg: np.ndarray,
                 raw_acc: np.ndarray, eeg_scale: Scale, acc_scale: Scale) -> None:
        """A block from its fields; the scales map raw counts to physical units."""
        self.time_stamp = time_stamp
        self.pkg_id = pkg_id
        self.notify_id = notify_id
        self.filled = filled
        self.raw_eeg = raw_eeg
        self.raw_acc = raw_acc
        self._eeg_scale = eeg_scale
        self._acc_scale = acc_scale
        self._eeg = None
        self._acc = None

    @property
    def eeg(self) -> np.ndarray:
        """EEG (samples, channels) in physical units, float64."""
        if self._eeg is None:
            self._eeg = self._eeg_scale.apply(self.raw_eeg)
        return self._eeg

    @property
    def acc(self) -> np.ndarray:
        """Accelerometer (samples, 3) in mG, float64; (0, 0) without accelerometer."""
        if self._acc is None:
            self._acc = self._acc_scale.apply(self.raw_acc)
        return self._acc

    @property
    def samples(self) -> int:
        """EEG samples (instants) in the block."""
        return int(self.raw_eeg.shape[0])

    @property
    def channels(self) -> int:
        """EEG channels in the block."""
        return int(self.raw_eeg.shape[1])

    def __repr__(self) -> str:
        return (f"Block(notify_id={self.notify_id}, pkg_id={self.pkg_id}, time_stamp={self.time_stamp}, "
                f"eeg={self.raw_eeg.shape}, acc={self.raw_acc.shape}, filled={self.filled})")
