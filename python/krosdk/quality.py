"""Signal check: is each EEG channel usable? The figures the live view shows, for scripts.

    import krosdk
    with krosdk.open(mac) as box:
        rec = box.record(seconds=5)
    for c in krosdk.signal_check(rec):          # the last second of the recording
        print(c.channel, f"{c.rms:.1f} uV", f"line {c.line_noise:.2f}", c.problems())

Per channel: the RMS in uV (mean removed: electrode offsets would hide the
signal otherwise), the power at the mains frequency (+-2 Hz) relative to the
power in the 1-40 Hz EEG band, a flat-line flag (RMS below 0.5 uV) and a
clipping flag (at least 1 % of the samples at an end of the channel's range).
Spectra are averaged over one-second Hann-windowed, linearly detrended
segments, so a longer span gives a steadier figure.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, List, Optional, Sequence, Tuple, Union

import numpy as np

from .block import Block

if TYPE_CHECKING:  # pragma: no cover
    from .recording import Recording

EEG_BAND_HZ: Tuple[float, float] = (1.0, 40.0)
MAINS_HALF_WIDTH_HZ = 2.0  # a one-second Hann window spreads a line over +-2 bins
FLAT_UV = 0.5              # RMS below this: the channel does not move
LINE_NOISE_RATIO = 0.5     # mains power above half the EEG band's power: line noise
CLIP_FRACTION = 0.01       # this share of samples at an end of the range: clipping
SEGMENT_S = 1.0            # spectra are averaged over segments of this length
DIGITAL_ENDS = (-32768, 32767)  # raw counts of a block at the ends of the converter's range

Checkable = Union["Recording", Sequence[Block], np.ndarray]


@dataclass(frozen=True)
class ChannelCheck:
    """Signal-check figures of one EEG channel over the span checked.

    rms: uV, mean removed (nan without samples); line_noise: mains power /
    1-40 Hz power (nan when the span or rate cannot measure it, or the
    channel is flat); clipped_fraction: share of samples at
    an end of the range (nan when the range is unknown); flat, line_noisy,
    clipping: the flags those figures raise; mains_hz: the frequency checked.
    """

    channel: str
    rms: float
    line_noise: float
    clipped_fraction: float
    flat: bool
    line_noisy: bool
    clipping: bool
    mains_hz: float

    @property
    def ok(self) -> bool:
        """True when no flag is raised."""
        return not (self.flat or self.line_noisy or self.clipping)

    def problems(self) -> List[str]:
        """Short names of the raised flags, e.g. ["flat"], ["50 Hz", "clipping"]."""
        out = []
        if self.flat:
            out.append("flat")
        if self.line_noisy:
            out.append(f"{self.mains_hz:g} Hz")
        if self.clipping:
            out.append("clipping")
        return out


def signal_check(data: Checkable, rate: Optional[float] = None, mains: float = 50.0,
                 seconds: Optional[float] = 1.0, limits: Optional[Tuple[float, float]] = None,
                 names: Optional[Sequence[str]] = None) -> List[ChannelCheck]:
    """Signal-check figures of every EEG channel over the last `seconds` (None: everything).

    data: a krosdk.Recording; a sequence of Blocks (give `rate`); or an
    array (samples, channels) in uV (give `rate`; NaN samples are left
    out). Blocks standing in for lost packets are left out. Clipping is
    judged on the blocks' raw counts for a Recording or Blocks, and against
    `limits` (lowest, highest value in uV) for an array (unknown without).
    mains: 50 or 60 (any frequency below the Nyquist frequency works).
    """
    if not mains > 0:
        raise ValueError(f"mains frequency must be positive, not {mains}")
    if seconds is not None and not seconds > 0:
        raise ValueError(f"seconds must be positive, not {seconds}")
    from .recording import Recording

    default_names: Optional[List[str]] = None
    if isinstance(data, Recording):
        rate = data.eeg_rate if rate is None else rate
        default_names = list(data.channel_names) if data.channel_names else None
        blocks: Optional[Sequence[Block]] = data.blocks
    elif isinstance(data, np.ndarray):
        blocks = None
    else:
        blocks = list(data)
    if rate is None or not rate > 0:
        raise ValueError("give the sample rate (rate=...) for blocks or an array")
    want = None if seconds is None else max(1, int(round(seconds * rate)))
    if blocks is None:
        eeg = np.asarray(data, dtype=float)
        if eeg.ndim == 1:
            eeg = eeg[:, None]
        if eeg.ndim != 2:
            raise ValueError(f"an array of (samples, channels), not of shape {np.shape(data)}")
        if want is not None:
            eeg = eeg[-want:]
        at_end = None
        if limits is not None:
            tol = 1e-9 * max(1.0, abs(limits[1] - limits[0]))
            at_end = (eeg <= limits[0] + tol) | (eeg >= limits[1] - tol)
    else:
        eeg, at_end = _blocks_array(blocks, want)
    names = list(names) if names is not None else default_names or [f"EEG{i + 1}" for i in range(eeg.shape[1])]
    if len(names) != eeg.shape[1]:
        raise ValueError(f"{len(names)} names for {eeg.shape[1]} channels")
    return [_check_channel(eeg[:, c], None if at_end is None else at_end[:, c], rate, mains, names[c])
            for c in range(eeg.shape[1])]


def _blocks_array(blocks: Sequence[Block], want: Optional[int]) -> Tuple[np.ndarray, np.ndarray]:
    """The newest `want` samples (None: all) of the blocks that carry data, in uV, and where the
    converter's counts are at an end of their range."""
    from .recording import _volts

    kept: List[Block] = []
    have = 0
    for b in reversed(blocks):
        if b.filled:
            continue
        kept.append(b)
        have += b.samples
        if want is not None and have >= want:
            break
    kept.reverse()
    if not kept:
        ch = blocks[-1].channels if len(blocks) else 0
        return np.zeros((0, ch)), np.zeros((0, ch), dtype=bool)
    scale = kept[0]._eeg_scale
    raw = np.concatenate([b.raw_eeg for b in kept])
    if want is not None:
        raw = raw[-want:]
    eeg = scale.apply(raw.astype(float)) * (_volts(scale.unit) / 1e-6)
    return eeg, (raw <= DIGITAL_ENDS[0]) | (raw >= DIGITAL_ENDS[1])


def _check_channel(x: np.ndarray, at_end: Optional[np.ndarray], rate: float, mains: float,
                   name: str) -> ChannelCheck:
    finite = np.isfinite(x)
    x = x[finite]
    if x.size == 0:
        return ChannelCheck(name, float("nan"), float("nan"), float("nan"), False, False, False, mains)
    rms = float(np.std(x))
    clipped = float("nan") if at_end is None else float(np.mean(at_end[finite]))
    flat = rms < FLAT_UV
    # A flat channel has no spectrum to speak of: a ratio of rounding errors would mean nothing.
    ratio = float("nan") if flat else line_noise_ratio(x, rate, mains)
    return ChannelCheck(name, rms, ratio, clipped, flat=flat,
                        line_noisy=bool(ratio > LINE_NOISE_RATIO), clipping=bool(clipped >= CLIP_FRACTION),
                        mains_hz=mains)


def line_noise_ratio(x: np.ndarray, rate: float, mains: float = 50.0) -> float:
    """Power within +-2 Hz of `mains` over the power in the 1-40 Hz band, of a 1-D signal.

    nan when the signal is shorter than a quarter second, the rate cannot
    show the mains frequency, or the band carries no power at all.
    """
    n = len(x)
    seg = min(n, int(round(SEGMENT_S * rate)))
    if seg < max(8, int(0.25 * rate)) or mains + MAINS_HALF_WIDTH_HZ >= rate / 2:
        return float("nan")
    window = np.hanning(seg)
    t = np.arange(seg) - (seg - 1) / 2.0
    power = np.zeros(seg // 2 + 1)
    starts = range(n - seg, -1, -seg)  # whole segments, the newest included
    for s in starts:
        y = x[s:s + seg]
        slope = float(np.dot(t, y - y.mean()) / np.dot(t, t))
        y = y - y.mean() - slope * t
        power += np.abs(np.fft.rfft(y * window)) ** 2
    freqs = np.fft.rfftfreq(seg, 1.0 / rate)
    band = power[(freqs >= EEG_BAND_HZ[0]) & (freqs <= EEG_BAND_HZ[1])].sum()
    line = power[np.abs(freqs - mains) <= MAINS_HALF_WIDTH_HZ].sum()
    if band <= 0.0:
        return float("inf") if line > 0.0 else float("nan")
    return float(line / band)
