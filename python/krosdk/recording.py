"""A recording: the blocks and triggers of one acquisition, and its export to MNE-Python."""
from __future__ import annotations

import bisect
import datetime as _dt
import logging
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, List, Optional, Protocol, Tuple

import numpy as np

from .block import Block
from .errors import HandleClosed, Interrupted, ReadTimeout
from .events import Event, Overflow, PacketLoss, Trigger
from .timeline import StampLine, fit_stamp_line

if TYPE_CHECKING:  # pragma: no cover
    import mne

ACC_NAMES = ("ACC_X", "ACC_Y", "ACC_Z")
_log = logging.getLogger("krosdk")
# 1985-01-01 UTC: stamps before it are not wall-clock times.
_WALL_CLOCK_FROM_MS = 473385600000


class BlockSource(Protocol):
    """What a recording is collected from: a `krosdk.Box`, or anything that reads like one."""

    eeg_rate: float
    acc_rate: float
    eeg_pkg_len: int
    acc_pkg_len: int
    eeg_unit: str
    acc_unit: str
    eeg_phys_min: float
    eeg_phys_max: float
    eeg_digital_min: int
    eeg_digital_max: int
    acc_phys_min: float
    acc_phys_max: float
    acc_digital_min: int
    acc_digital_max: int
    closed: bool

    def start(self) -> None: ...
    def stop(self) -> None: ...
    def read(self, timeout: Optional[float] = None) -> Block: ...
    def read_nowait(self) -> Optional[Block]: ...
    def events(self) -> Iterable[Event]: ...
    def sample_rate_report(self) -> Optional[Dict[str, Any]]: ...
    def packet_loss_report(self) -> Optional[Dict[str, Any]]: ...


@dataclass
class Recording:
    """Blocks and events of one acquisition, with the channel parameters needed to export it.

    Blocks missing from the sequence of notify ids (dropped because the
    application read too slowly) are replaced by zeros at export and marked
    like filled gaps, so the time axis stays continuous. A packet the box
    sent twice (`Block.repeated`) is left out: its notify id goes to
    `repeated_ids` and takes no place on the time axis.

    Time: sample 0 is the first sample of the first block; its time and the
    sample clock come from a line fitted through the block stamps
    (`stamp_line()`), which places the triggers on the sample axis. `clock`
    is the handle's clock ("wall": ms since 1970 UTC, which becomes the
    export's measurement date; "monotonic": none).
    """

    eeg_rate: float
    acc_rate: float
    eeg_pkg_len: int
    acc_pkg_len: int
    eeg_unit: str
    acc_unit: str
    blocks: List[Block] = field(default_factory=list)
    triggers: List[Trigger] = field(default_factory=list)
    events: List[Event] = field(default_factory=list)
    sample_rate_report: Optional[Dict[str, Any]] = None
    packet_loss_report: Optional[Dict[str, Any]] = None
    channel_names: Optional[List[str]] = None
    # The device's (physical min, physical max, digital min, digital max) in
    # eeg_unit / acc_unit: the EDF+ export writes the device's counts with them.
    eeg_range: Optional[Tuple[float, float, int, int]] = None
    acc_range: Optional[Tuple[float, float, int, int]] = None
    repeated_ids: List[int] = field(default_factory=list)
    clock: str = "wall"

    @classmethod
    def collect(cls, box: BlockSource, seconds: float, start: bool = True, stop: bool = True,
                timeout: float = 5.0) -> "Recording":
        """Box.record(): collects `seconds` of blocks and events from `box`.

        Whatever ends the collection early is raised with the partial
        recording as its `recording` attribute (a Ctrl-C outside a read
        becomes Interrupted, which is still a KeyboardInterrupt).
        """
        rec = cls(box.eeg_rate, box.acc_rate, box.eeg_pkg_len, box.acc_pkg_len, box.eeg_unit, box.acc_unit,
                  eeg_range=(box.eeg_phys_min, box.eeg_phys_max, box.eeg_digital_min, box.eeg_digital_max),
                  acc_range=(box.acc_phys_min, box.acc_phys_max, box.acc_digital_min, box.acc_digital_max),
                  clock=getattr(box, "clock", "wall"))
        if start:
            box.start()
        try:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    rec.add_block(box.read(timeout=min(timeout, max(0.05, end - time.monotonic()))))
                except ReadTimeout:
                    if time.monotonic() < end:
                        raise
                rec._take_events(box)
        except BaseException as e:  # noqa: B036 - re-raised with what was collected
            err = e
            if isinstance(e, KeyboardInterrupt) and not isinstance(e, Interrupted):
                err = Interrupted("interrupted while recording")
                err.__cause__ = e
            try:
                rec._finish(box, stop)
            finally:
                try:
                    err.recording = rec  # type: ignore[attr-defined]
                except Exception:  # an exception type that takes no attributes
                    pass
            if err is e:
                raise
            raise err from e
        rec._finish(box, stop)
        return rec

    def _finish(self, box: BlockSource, stop: bool) -> None:
        """Stops (when asked), then takes what is still queued, the events and the reports."""
        if stop and not box.closed:
            box.stop()
        # What was queued when the time ran out belongs to the recording too.
        while True:
            try:
                b = box.read_nowait()
            except HandleClosed:
                b = None
            if b is None:
                break
            self.add_block(b)
        self._take_events(box)
        if not box.closed:
            self.sample_rate_report = box.sample_rate_report()
            self.packet_loss_report = box.packet_loss_report()

    def _take_events(self, box: BlockSource) -> None:
        for ev in box.events():
            self.events.append(ev)
            if isinstance(ev, Trigger):
                self.triggers.append(ev)

    def add_block(self, block: Block) -> None:
        """Takes one block in arrival order; a repeated packet only books its notify id."""
        if block.repeated:
            self.repeated_ids.append(block.notify_id)
        else:
            self.blocks.append(block)

    # ---- assembled arrays ----
    def _position(self, notify_id: int, first: int) -> int:
        """Place on the time axis: notify ids from the first, repeats taking none."""
        return notify_id - first - bisect.bisect_left(self.repeated_ids, notify_id)

    def _timeline(self) -> Tuple[List[Optional[Block]], int]:
        """Blocks by time-axis place from the first, None where one is missing."""
        if not self.blocks:
            return [], 0
        first = self.blocks[0].notify_id
        self.repeated_ids.sort()
        n = self._position(self.blocks[-1].notify_id, first) + 1
        line: List[Optional[Block]] = [None] * n
        for b in self.blocks:
            i = self._position(b.notify_id, first)
            if 0 <= i < n:
                line[i] = b
        return line, first

    def stamp_line(self) -> Optional[StampLine]:
        """The line fitted through the stamps of the blocks from the head (fill blocks left out); None without any."""
        line, _ = self._timeline()
        pos = [i for i, b in enumerate(line) if b is not None and not b.filled]
        if not pos:
            return None
        nominal = self.eeg_pkg_len * 1000.0 / self.eeg_rate if self.eeg_rate else 0.0
        return fit_stamp_line(pos, [line[i].time_stamp for i in pos], nominal)  # type: ignore[union-attr]

    def start_ms(self) -> float:
        """Application-clock ms of the first sample, from the fitted stamp line (0 without blocks)."""
        fit = self.stamp_line()
        return fit.t0_ms if fit is not None else 0.0

    def start_datetime(self) -> Optional[_dt.datetime]:
        """The first sample's time as a UTC datetime for wall-clock recordings; None otherwise."""
        if self.clock != "wall" or not self.blocks:
            return None
        t0 = self.start_ms()
        if t0 < _WALL_CLOCK_FROM_MS:
            return None  # not a wall-clock time after all (EDF+ cannot hold dates before 1985 either)
        return _dt.datetime.fromtimestamp(t0 / 1000.0, _dt.timezone.utc)

    def eeg(self) -> np.ndarray:
        """(samples, channels) EEG in physical units over the whole recording, zeros in gaps."""
        return self._assemble(lambda b: b.eeg, self.eeg_pkg_len)

    def acc(self) -> np.ndarray:
        """(acc samples, 3) accelerometer in mG, zeros in gaps."""
        return self._assemble(lambda b: b.acc, self.acc_pkg_len)

    def _assemble(self, pick, per_block: int) -> np.ndarray:
        line, _ = self._timeline()
        ch = next((pick(b).shape[1] for b in line if b is not None), 0)
        out = np.zeros((len(line) * per_block, ch))
        for i, b in enumerate(line):
            if b is not None and not b.filled:
                v = pick(b)
                out[i * per_block:i * per_block + v.shape[0]] = v[:per_block]
        return out

    def gaps(self) -> List[Tuple[float, float, str]]:
        """(onset s, duration s, description) of filled or missing block runs."""
        line, _ = self._timeline()
        block_s = self.eeg_pkg_len / self.eeg_rate if self.eeg_rate else 0.0
        out: List[Tuple[float, float, str]] = []
        i = 0
        while i < len(line):
            kind = "filled" if line[i] is not None and line[i].filled else ("missing" if line[i] is None else None)
            if kind is None:
                i += 1
                continue
            j = i
            while j < len(line) and (("filled" if line[j] is not None and line[j].filled else
                                      ("missing" if line[j] is None else None)) == kind):
                j += 1
            n = j - i
            desc = (f"BAD_gap lost {n} packet{'s' if n != 1 else ''}" if kind == "filled" else
                    f"BAD_overflow {n} block{'s' if n != 1 else ''} not read in time")
            out.append((i * block_s, n * block_s, desc))
            i = j
        return out

    def to_mne(self, acc: str = "interpolate", trigger_prefix: str = "trigger") -> "mne.io.RawArray":
        """The recording as an mne.io.RawArray (EEG in volts).

        acc="interpolate": the accelerometer joins as three `misc` channels in
        g, linearly interpolated from its own rate onto the EEG sample instants
        (numpy.interp, the last value held at the end); acc="separate": it is
        left out here and comes from to_mne_acc() at its own rate; acc="none":
        left out. Annotations: "<prefix> <type>/<value>" for each trigger at
        its time relative to the first sample; "BAD_gap lost N packets" for
        blocks filled for lost packets and "BAD_overflow N blocks not read in
        time" for blocks the application lost.
        """
        import mne  # only when used

        if acc not in ("interpolate", "separate", "none"):
            raise ValueError("acc is 'interpolate', 'separate' or 'none'")
        eeg = self.eeg()
        names = list(self.channel_names or [f"EEG{i + 1}" for i in range(eeg.shape[1])])
        data = [eeg.T * _volts(self.eeg_unit)]
        types = ["eeg"] * eeg.shape[1]
        a = self.acc()
        if acc == "interpolate" and a.shape[1] and self.acc_rate:
            t_eeg = np.arange(eeg.shape[0]) / self.eeg_rate
            t_acc = np.arange(a.shape[0]) / self.acc_rate
            data.append(np.vstack([np.interp(t_eeg, t_acc, a[:, c]) for c in range(a.shape[1])]) / 1000.0)
            names += list(ACC_NAMES[:a.shape[1]])
            types += ["misc"] * a.shape[1]
        info = mne.create_info(names, self.eeg_rate, types)
        raw = mne.io.RawArray(np.vstack(data), info, verbose="error")
        raw.set_meas_date(self.start_datetime())
        raw.set_annotations(self._annotations(mne, trigger_prefix))
        self._keep_device_ranges(raw)
        return raw

    def to_mne_acc(self) -> "mne.io.RawArray":
        """The accelerometer alone at its own rate, three `misc` channels in g."""
        import mne

        a = self.acc()
        info = mne.create_info(list(ACC_NAMES[:a.shape[1]]), self.acc_rate, "misc")
        raw = mne.io.RawArray(a.T / 1000.0, info, verbose="error")
        raw.set_meas_date(self.start_datetime())
        raw.set_annotations(self._annotations(mne, "trigger"))
        self._keep_device_ranges(raw)
        return raw

    def _trigger_sample(self, t: Trigger, line: List[Optional[Block]], first: int, fit: StampLine) -> float:
        """The recording's sample taken at trigger t's time.

        Counted from the block the library carried the trigger's time through
        (its arrival jitter cancels out, and the distance is on the box's own
        sample clock); from the fitted sample clock when that block is not in
        the recording.
        """
        nid = t.block_id
        repeats = set(self.repeated_ids)
        while nid is not None and nid in repeats:
            nid -= 1  # a repeat carries its original's stamp and device time
        if nid is not None:
            pos = self._position(nid, first)
            b = line[pos] if 0 <= pos < len(line) else None
            # The library carries no trigger further than a second from its block.
            if b is not None and b.notify_id == nid and not b.filled and abs(t.time_ms - b.time_stamp) <= 2000:
                return pos * self.eeg_pkg_len + (t.time_ms - b.time_stamp) * self.eeg_rate / 1000.0
        return (t.time_ms - fit.t0_ms) / fit.sample_ms(self.eeg_pkg_len)

    def _annotations(self, mne, prefix: str):
        onsets, durations, desc = [], [], []
        line, first = self._timeline()
        fit = self.stamp_line()
        samples = len(line) * self.eeg_pkg_len
        for t in self.triggers:
            if fit is None or not self.eeg_rate:
                _log.warning("trigger %d/%d at %d ms not annotated: the recording has no samples",
                             t.type, t.value, t.time_ms)
                continue
            sample = self._trigger_sample(t, line, first, fit)
            if not -0.5 <= sample < samples - 0.5:
                _log.warning("trigger %d/%d at %d ms lies outside the recording (sample %.1f of %d): not annotated",
                             t.type, t.value, t.time_ms, sample, samples)
                continue  # still in self.triggers
            onset = max(0.0, sample) / self.eeg_rate
            onsets.append(onset)
            durations.append(0.0)
            desc.append(f"{prefix} {t.type}/{t.value}")
        for onset, dur, d in self.gaps():
            onsets.append(onset)
            durations.append(dur)
            desc.append(d)
        return mne.Annotations(onsets, durations, desc)

    def _keep_device_ranges(self, raw: "mne.io.BaseRaw") -> None:
        from .edf import keep_device_ranges

        ranges = {}
        for name, kind in zip(raw.ch_names, raw.get_channel_types()):
            if kind == "eeg" and self.eeg_range is not None:
                ranges[name] = (*self.eeg_range, self.eeg_unit)
            elif name in ACC_NAMES and self.acc_range is not None:
                ranges[name] = (*self.acc_range, self.acc_unit)
        keep_device_ranges(raw, ranges)

    @property
    def lost_packets(self) -> int:
        """Packets lost in all (the PacketLoss events' counts)."""
        return sum(ev.lost for ev in self.events if isinstance(ev, PacketLoss))

    @property
    def dropped_blocks(self) -> int:
        """Blocks the application lost by reading too slowly (the Overflow events' counts)."""
        return sum(ev.dropped for ev in self.events if isinstance(ev, Overflow))


def _volts(unit: str) -> float:
    return {"uV": 1e-6, "mV": 1e-3, "V": 1.0, "nV": 1e-9}.get(unit, 1e-6)
