"""Live view: scrolling EEG and accelerometer traces of up to 8 boxes with a signal check.

    python -m krosdk.view [MAC ...] [--hub NAME] [--window 10] [--mains 50|60]
                          [--record FILE.edf] [--seconds N] [--save FILE.png] [--no-window]

    import krosdk
    with krosdk.open(mac) as box:
        krosdk.view(box)                 # until the window is closed or Ctrl-C

One column per box: a status line (box and head connection, measured
sample rate, packets lost, blocks dropped by a slow reader, triggers), one
panel per EEG channel in uV with its signal check (RMS over the last second,
mains power relative to the 1-40 Hz band, flat and clipping flags; a failing
channel turns red), and the accelerometer in mG. Triggers are dashed red
marks labelled "TYPE/VALUE"; lost packets and dropped blocks are grey bands
labelled with their count, and the trace breaks there.

Keys: left/right shorter/longer time base; up/down larger/smaller traces of
the channel under the pointer (of every channel elsewhere; the mouse wheel
too); a autoscale; q close.

Threads: the SDK's worker only queues blocks (as always with krosdk.Box);
reading the queues, the signal check and drawing run on the calling thread,
at most 20 frames a second and never more than half of the time, blitting
only the traces when nothing else changed. A slow frame only lets blocks
wait in the box's queue, which holds over a minute of data.
"""
from __future__ import annotations

import collections
import datetime
import math
import os
import signal
import sys
import threading
import time
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from .block import Block
from .errors import CommandError, HandleClosed, KroError
from .events import BoxConnection, DataTimeout, HeadConnection, Overflow, PacketLoss, Trigger
from .quality import DIGITAL_ENDS, ChannelCheck, signal_check

MAX_BOXES = 8
MAX_FPS = 20.0
TIME_BASES_S = (1.0, 2.0, 5.0, 10.0, 20.0, 30.0, 60.0)
DEFAULT_WINDOW_S = 10.0
CHECK_PERIOD_S = 1.0       # the signal check and status line are renewed this often
RATE_SPAN_S = 10.0         # the sample rate is measured over this much of the newest data
MAX_MARKS = 64             # newest trigger marks kept per box
MAX_BANDS = 64             # newest gap bands kept per box
MAX_LABELS = 24            # labels drawn per column for marks, and as many for bands
MIN_BAND_SHARE = 1 / 150   # narrowest band drawn, as a share of the window
MAX_ANCHORS = 1024         # newest (sample, time stamp) pairs kept per box
FRAME_TIMES_KEPT = 100000  # frame durations kept for the statistics
WARN_COLOUR = "#c62828"
WARN_FACE = "#fde4e1"
OK_COLOUR = "#1b1b1b"
KEYS_HELP = ("left/right: time base    up/down or wheel: scale of the channel under the pointer (all elsewhere)"
             "    a: autoscale    q: close")


class NoDisplay(KroError):
    """The live view cannot open a window; the message names the fix."""


# ---------------------------------------------------------------------------
# Data side: what one box delivered, without any drawing.
# ---------------------------------------------------------------------------
class Trace:
    """The newest minute of one box's EEG and accelerometer, its gaps, triggers and state.

    Sample positions count every EEG sample slot since the first block
    (lost and dropped blocks included), so a position stays valid while the
    ring buffer wraps. Lost packets and dropped blocks are NaN in the rings.
    """

    def __init__(self, box: Any, record: bool = False):
        self.box = box
        self.mac_text: str = box.mac_text
        self.eeg_rate = float(box.eeg_rate)
        self.acc_rate = float(box.acc_rate)
        self.eeg_pkg_len = int(box.eeg_pkg_len)
        self.acc_pkg_len = int(box.acc_pkg_len)
        self.channels = int(box.eeg_channels)
        self.acc_channels = int(box.acc_channels) or 3
        if self.channels <= 0 or self.eeg_rate <= 0 or self.eeg_pkg_len <= 0:
            raise CommandError(f"box {self.mac_text}: its head type is not known (no head bound?), "
                               "so there is nothing to show")
        self.eeg_unit: str = box.eeg_unit or "uV"
        self.acc_unit: str = box.acc_unit or "mG"
        cap = int(math.ceil(max(TIME_BASES_S) * self.eeg_rate)) + self.eeg_pkg_len
        cap_acc = int(math.ceil(max(TIME_BASES_S) * self.acc_rate)) + self.acc_pkg_len + 1
        self.eeg = np.full((cap, self.channels), np.nan)
        self.acc = np.full((cap_acc, self.acc_channels), np.nan)
        self.n = 0          # EEG sample slots so far
        self.n_acc = 0      # accelerometer sample slots so far
        self.next_id: Optional[int] = None
        self.marks: Deque[Tuple[float, str]] = collections.deque(maxlen=MAX_MARKS)
        # [first slot, end slot, count, kind]; kind "lost" (packets) or "dropped" (blocks)
        self.bands: Deque[List[Any]] = collections.deque(maxlen=MAX_BANDS)
        self.anchors: Deque[Tuple[int, int]] = collections.deque(maxlen=MAX_ANCHORS)
        self.limits: Optional[Tuple[float, float]] = None
        self.triggers = 0
        self.lost_packets = 0
        self.dropped_blocks = 0
        self.box_connected = True
        self.head_connected = True
        self.closed = False
        self.acquiring = False
        self.note = ""
        self.checks: List[ChannelCheck] = []
        self.max_queued = 0
        self.lag_ms: Deque[float] = collections.deque(maxlen=FRAME_TIMES_KEPT)
        self.recording = None
        if record:
            from .recording import Recording
            self.recording = Recording(self.eeg_rate, self.acc_rate, self.eeg_pkg_len, self.acc_pkg_len,
                                       self.eeg_unit, self.acc_unit)
            # As Box.record() does: the export writes the device's counts with these ranges.
            ranges = {"eeg_range": ("eeg_phys_min", "eeg_phys_max", "eeg_digital_min", "eeg_digital_max"),
                      "acc_range": ("acc_phys_min", "acc_phys_max", "acc_digital_min", "acc_digital_max")}
            for name, keys in ranges.items():
                if hasattr(self.recording, name):
                    setattr(self.recording, name, tuple(getattr(box, k) for k in keys))
        self.refresh_state()

    # ---- intake ----
    def refresh_state(self) -> None:
        """Reads the box's connection state (the events keep it current afterwards)."""
        try:
            self.box_connected = bool(self.box.box_connected)
            self.head_connected = bool(self.box.head_connected)
        except HandleClosed:
            self.closed = True
            self.box_connected = False

    def take(self) -> int:
        """Moves every queued block and event of the box into the trace; returns the blocks taken."""
        box = self.box
        self.max_queued = max(self.max_queued, box.queued)
        blocks = box.drain()
        for b in blocks:
            self._add(b)
        if blocks:
            now_ms = (time.monotonic() if box.clock == "monotonic" else time.time()) * 1000.0
            last = blocks[-1]
            self.lag_ms.append(now_ms - last.time_stamp - 1000.0 * last.samples / self.eeg_rate)
        for ev in box.events():
            self._event(ev)
        if box.closed and not self.closed:
            self.closed = True
            self.box_connected = False
        return len(blocks)

    def _add(self, b: Block) -> None:
        if self.recording is not None:
            self.recording.blocks.append(b)
        nid = b.notify_id
        if self.next_id is not None and nid > self.next_id:
            missing = nid - self.next_id
            self._skip(missing * self.eeg_pkg_len, missing * self.acc_pkg_len, "dropped", missing)
        self.next_id = nid + 1
        if b.raw_eeg.shape[1] != self.channels:
            self.note = "the head's channels changed: restart the view"
            self._skip(b.samples, b.raw_acc.shape[0], "dropped", 1)
            return
        if b.filled:
            self._skip(b.samples, b.raw_acc.shape[0], "lost", 1)
            return
        self.anchors.append((self.n, b.time_stamp))
        scale = b._eeg_scale
        if self.limits is None:
            ends = scale.apply(np.array(DIGITAL_ENDS, dtype=float))
            self.limits = (float(ends.min()), float(ends.max()))
        # Scaled here rather than through Block.eeg: a recording keeps the
        # block, and a cached float copy in every block would triple its size.
        _put(self.eeg, self.n, scale.apply(b.raw_eeg.astype(float)))
        self.n += b.samples
        if b.raw_acc.size and b.raw_acc.shape[1] == self.acc_channels:
            _put(self.acc, self.n_acc, b._acc_scale.apply(b.raw_acc.astype(float)))
            self.n_acc += b.raw_acc.shape[0]

    def _skip(self, n_eeg: int, n_acc: int, kind: str, count: int) -> None:
        last = self.bands[-1] if self.bands else None
        if last is not None and last[3] == kind and last[1] == self.n:
            last[1] += n_eeg
            last[2] += count
        else:
            self.bands.append([self.n, self.n + n_eeg, count, kind])
        _put(self.eeg, self.n, None, n_eeg)
        _put(self.acc, self.n_acc, None, n_acc)
        self.n += n_eeg
        self.n_acc += n_acc

    def _event(self, ev: Any) -> None:
        if self.recording is not None:
            self.recording.events.append(ev)
        if isinstance(ev, Trigger):
            if self.recording is not None:
                self.recording.triggers.append(ev)
            self.triggers += 1
            if self.anchors:
                at, ts = self.anchors[-1]
                pos = at + (ev.time_ms - ts) * self.eeg_rate / 1000.0
            else:
                pos = float(self.n)
            self.marks.append((pos, f"{ev.type}/{ev.value}"))
        elif isinstance(ev, BoxConnection):
            self.box_connected = ev.connected
        elif isinstance(ev, HeadConnection):
            self.head_connected = ev.connected
        elif isinstance(ev, PacketLoss):
            self.lost_packets += ev.lost
        elif isinstance(ev, Overflow):
            self.dropped_blocks += ev.dropped
        elif isinstance(ev, DataTimeout):
            self.note = "no data"

    # ---- what to show ----
    def window(self, seconds: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """(x, eeg) and (x_acc, acc) of the newest `seconds`; x in s, 0 at the newest sample."""
        m = min(self.n, int(round(seconds * self.eeg_rate)), self.eeg.shape[0])
        eeg = _take(self.eeg, self.n, m)
        x = (np.arange(m) - (m - 1)) / self.eeg_rate
        ma = min(self.n_acc, int(round(seconds * self.acc_rate)), self.acc.shape[0]) if self.acc_rate else 0
        acc = _take(self.acc, self.n_acc, ma)
        # The accelerometer's newest sample belongs to the end of the newest EEG block.
        xa = (np.arange(ma) - (ma - 1)) / self.acc_rate if ma else np.zeros(0)
        return x, eeg, xa, acc

    def x_of(self, pos: float) -> float:
        """Position of a sample slot on the time axis (0 at the newest sample)."""
        return (pos - (self.n - 1)) / self.eeg_rate

    def measured_rate(self) -> Optional[float]:
        """EEG samples per second over the newest RATE_SPAN_S of block time stamps."""
        if len(self.anchors) < 2:
            return None
        n1, t1 = self.anchors[-1]
        for n0, t0 in self.anchors:
            if t1 - t0 <= RATE_SPAN_S * 1000.0:
                break
        if t1 <= t0 or n1 <= n0:
            return None
        return (n1 - n0) * 1000.0 / (t1 - t0)

    def check(self, mains: float) -> List[ChannelCheck]:
        """The signal check of every channel over the newest second."""
        m = min(self.n, int(round(CHECK_PERIOD_S * self.eeg_rate)))
        self.checks = signal_check(_take(self.eeg, self.n, m), rate=self.eeg_rate, mains=mains, seconds=None,
                                   limits=self.limits, names=[f"EEG{c + 1}" for c in range(self.channels)])
        return self.checks

    def status(self) -> Tuple[str, bool]:
        """The status line and whether it warns."""
        if self.closed:
            box = "box: CLOSED (last data kept)"
        elif not self.box_connected:
            box = "box: LOST (last data kept)"
        else:
            box = "box: connected"
        head = "head: connected" if self.head_connected else "head: OFF"
        rate = self.measured_rate()
        parts = [box, head, f"{rate:.1f} Hz" if rate else "-- Hz", f"lost {self.lost_packets}",
                 f"dropped {self.dropped_blocks}", f"triggers {self.triggers}"]
        if not self.acquiring and not self.closed:
            parts.append("not acquiring")
        if self.note:
            parts.append(self.note)
        warn = self.closed or not self.box_connected or not self.head_connected or bool(self.note) or \
            not self.acquiring
        return "   ".join(parts[:2]) + "\n" + "   ".join(parts[2:]), warn


def _put(ring: np.ndarray, pos: int, data: Optional[np.ndarray], count: int = 0) -> None:
    """Writes `data` (or `count` NaN rows) into a ring at total position `pos`."""
    cap = ring.shape[0]
    m = data.shape[0] if data is not None else count
    if m <= 0:
        return
    if m > cap:  # only the newest `cap` rows survive anyway
        pos += m - cap
        data = data[m - cap:] if data is not None else None
        m = cap
    i = pos % cap
    first = min(m, cap - i)
    if data is None:
        ring[i:i + first] = np.nan
        ring[:m - first] = np.nan
    else:
        ring[i:i + first] = data[:first]
        ring[:m - first] = data[first:]


def _take(ring: np.ndarray, end: int, m: int) -> np.ndarray:
    """The `m` rows of a ring before total position `end`, oldest first (a copy)."""
    cap = ring.shape[0]
    if m <= 0:
        return ring[:0].copy()
    i = (end - m) % cap
    if i + m <= cap:
        return ring[i:i + m].copy()
    return np.concatenate([ring[i:], ring[:i + m - cap]])


# ---------------------------------------------------------------------------
# Drawing side.
# ---------------------------------------------------------------------------
class Column:
    """The artists of one box's column; public so that scripts and tests can read what is shown.

    eeg_axes / eeg_lines / readouts: one per EEG channel; acc_axis /
    acc_lines: the accelerometer; mark_lines and bands: the trigger marks
    and gap bands of every panel; mark_labels / band_labels: their texts on
    the top panel (only those in view are visible); status: the status text.
    """

    def __init__(self, fig: Any, cell: Any, trace: Trace, window: float):
        from matplotlib.collections import PolyCollection

        self.trace = trace
        n = trace.channels
        sub = cell.subgridspec(n + 1, 1, height_ratios=[1.0] * n + [0.8], hspace=0.28)
        self.eeg_axes = []
        first = None
        for c in range(n):
            ax = fig.add_subplot(sub[c, 0], sharex=first)
            first = first or ax
            self.eeg_axes.append(ax)
        self.acc_axis = fig.add_subplot(sub[n, 0], sharex=first)
        self.axes = self.eeg_axes + [self.acc_axis]
        self.eeg_lines = []
        self.readouts = []
        self.mark_lines = []
        self.bands = []
        unit = "µV" if trace.eeg_unit == "uV" else trace.eeg_unit
        trace_line = _trace_line_class()
        for c, ax in enumerate(self.eeg_axes):
            ax.set_ylabel(f"EEG{c + 1}\n{unit}", fontsize=7)
            line = trace_line([], [], lw=0.6, color="#1f3b73", animated=True)
            ax.add_line(line)
            self.eeg_lines.append(line)
            # Above the panel, where no trace reaches: it can be drawn once a second.
            self.readouts.append(ax.text(1.0, 1.02, "", transform=ax.transAxes, ha="right", va="bottom",
                                         fontsize=6.5, animated=True))
        acc_unit = trace.acc_unit
        self.acc_axis.set_ylabel(f"ACC\n{acc_unit}", fontsize=7)
        self.acc_lines = [self.acc_axis.plot([], [], lw=0.7, color=col, animated=True, label=name)[0]
                          for col, name in zip(("#1f77b4", "#2ca02c", "#9467bd"), "xyz")]
        self.acc_axis.legend(loc="upper left", fontsize=5.5, ncol=3, frameon=False, handlelength=1.0)
        for ax in self.axes:
            ax.set_autoscale_on(False)
            ax.tick_params(labelsize=6, length=2, pad=1)
            mk, = ax.plot([], [], color="#d62728", ls="--", lw=0.9, transform=ax.get_xaxis_transform(),
                          animated=True)
            self.mark_lines.append(mk)
            band = PolyCollection([], facecolors="0.45", edgecolors="none", alpha=0.3,
                                  transform=ax.get_xaxis_transform(), animated=True)
            ax.add_collection(band, autolim=False)
            self.bands.append(band)
        for ax in self.axes[:-1]:
            ax.tick_params(labelbottom=False)
        self.acc_axis.set_xlabel("s (0 = newest sample)", fontsize=7)
        top = self.eeg_axes[0]
        tx = top.get_xaxis_transform()
        self.mark_labels = [top.text(0, 0.97, "", transform=tx, ha="left", va="top", fontsize=6.5,
                                     color="#d62728", animated=True, visible=False) for _ in range(MAX_LABELS)]
        self.band_labels = [top.text(0, 0.03, "", transform=tx, ha="left", va="bottom", fontsize=6.5, color="0.25",
                                     animated=True, visible=False) for _ in range(MAX_LABELS)]
        x0 = top.get_position().x0
        self.title = fig.text(x0, 0.985, f"box {trace.mac_text}", ha="left", va="top", fontsize=8,
                              fontweight="bold")
        self.status = fig.text(x0, 0.96, trace.mac_text, ha="left", va="top", fontsize=6.5, animated=True,
                               linespacing=1.3)
        self.half = [100.0] * n + [1200.0]   # half the visible range per panel, uV or mG
        self.centre = [0.0] * (n + 1)
        self.warned = [False] * n
        self.slow_changed = True
        self.set_window(window)
        self.apply_limits()

    def artists(self) -> List[Any]:
        """Every artist that changes while the view runs."""
        return self.fast_artists() + self.slow_artists()

    def fast_artists(self) -> List[Any]:
        """The artists drawn every frame: traces, marks, bands and their labels."""
        return (self.bands + self.eeg_lines + self.acc_lines + self.mark_lines + self.mark_labels
                + self.band_labels)

    def slow_artists(self) -> List[Any]:
        """The texts renewed once a second: signal-check readouts and the status line."""
        return self.readouts + [self.status]

    def set_window(self, window: float) -> None:
        self.window = window
        self.eeg_axes[0].set_xlim(-window, 0.0)

    def apply_limits(self) -> None:
        for ax, c, h in zip(self.axes, self.centre, self.half):
            ax.set_ylim(c - h, c + h)

    def autoscale(self) -> None:
        """Fits every panel to what it shows now (a 1-2-5 step of the largest excursion)."""
        _, eeg, _, acc = self.trace.window(self.window)
        data = [eeg[:, c] for c in range(eeg.shape[1])] + [acc]
        for k, d in enumerate(data):
            d = d[np.isfinite(d)]
            if d.size == 0:
                continue
            centre = float(np.median(d))
            self.centre[k] = centre
            self.half[k] = _nice(max(float(np.max(np.abs(d - centre))) * 1.1, 1.0))
        self.apply_limits()

    def zoom(self, k: Optional[int], factor: float) -> None:
        """Scales panel k (every panel when None) by `factor` (>1 shows more range)."""
        for i in (range(len(self.half)) if k is None else [k]):
            self.half[i] = min(max(self.half[i] * factor, 0.01), 1e7)
        self.apply_limits()

    def update(self, mains: float) -> bool:
        """Puts the trace's newest window into the artists; True when the background must be redrawn."""
        tr = self.trace
        x, eeg, xa, acc = tr.window(self.window)
        for c, line in enumerate(self.eeg_lines):
            line.set_data(x, eeg[:, c])
        for c, line in enumerate(self.acc_lines):
            line.set_data(xa, acc[:, c] if c < acc.shape[1] else np.full(len(xa), np.nan))
        lo = -self.window
        marks = [(tr.x_of(p), label) for p, label in tr.marks]
        marks = [(mx, label) for mx, label in marks if lo <= mx <= 0.0]
        mx = np.array([[m, m, np.nan] for m, _ in marks]).ravel()
        my = np.array([[0.0, 1.0, np.nan] for _ in marks]).ravel()
        for line in self.mark_lines:
            line.set_data(mx, my)
        bands = []
        for first, end, count, kind in tr.bands:
            x0, x1 = tr.x_of(first - 0.5), tr.x_of(end - 0.5)
            x1 = max(x1, x0 + self.window * MIN_BAND_SHARE)  # a short gap stays visible
            if x1 >= lo and x0 <= 0.0:
                text = f"lost {count}" if kind == "lost" else f"dropped {count}"
                bands.append((max(x0, lo), min(x1, 0.0), text))
        verts = [[(a, 0.0), (a, 1.0), (b, 1.0), (b, 0.0)] for a, b, _ in bands]
        for coll in self.bands:
            coll.set_verts(verts)
        _label(self.mark_labels, [(m, label) for m, label in marks])
        _label(self.band_labels, [(a, text) for a, _, text in bands])
        refresh = False
        slow = [t.get_text() for t in self.slow_artists()]
        for c, chk in enumerate(tr.checks):
            if c >= len(self.readouts):
                break
            self.readouts[c].set_text(_readout(chk))
            warn = not chk.ok
            self.readouts[c].set_color(WARN_COLOUR if warn else OK_COLOUR)
            if warn != self.warned[c]:
                self.warned[c] = warn
                self.eeg_axes[c].set_facecolor(WARN_FACE if warn else "white")
                refresh = True
        text, warn = tr.status()
        self.status.set_text(text)
        self.status.set_color(WARN_COLOUR if warn else OK_COLOUR)
        self.slow_changed = self.slow_changed or slow != [t.get_text() for t in self.slow_artists()]
        return refresh


def _envelope(x: np.ndarray, y: np.ndarray, pixels: int) -> Tuple[np.ndarray, np.ndarray]:
    """The same picture with fewer points: the lowest and highest sample of each pixel column.

    Returns the data unchanged when it has fewer than four points per
    pixel. A bucket with no sample (a gap) stays NaN, so the trace breaks.
    """
    m = len(y)
    if pixels < 1 or m <= 4 * pixels:
        return x, y
    k = m // pixels
    start = m - (m // k) * k
    yb = y[start:].reshape(-1, k)
    lo = np.fmin.reduce(yb, axis=1)
    hi = np.fmax.reduce(yb, axis=1)
    xb = x[start::k]
    ex = np.concatenate([x[:start], np.repeat(xb, 2)])
    ey = np.concatenate([y[:start], np.column_stack([lo, hi]).ravel()])
    return ex, ey


def _trace_line_class() -> Any:
    from matplotlib.lines import Line2D

    class TraceLine(Line2D):
        """A Line2D that holds every sample (get_data() returns them) but draws only the envelope
        per pixel column: a noisy 10-s trace of 5000 samples costs the renderer 2 points a pixel."""

        def draw(self, renderer: Any) -> None:
            x, y = self.get_xdata(orig=True), self.get_ydata(orig=True)
            ax = self.axes
            pixels = int(ax.bbox.width) if ax is not None else 0
            ex, ey = _envelope(np.asarray(x, dtype=float), np.asarray(y, dtype=float), pixels)
            if ex is x or len(ex) == len(x):
                return super().draw(renderer)
            self.set_data(ex, ey)
            try:
                super().draw(renderer)
            finally:
                self.set_data(x, y)

    return TraceLine


def _label(pool: List[Any], items: List[Tuple[float, str]]) -> None:
    items = items[-len(pool):]
    for t, (x, text) in zip(pool, items):
        t.set_x(x)
        t.set_text(text)
        t.set_visible(True)
    for t in pool[len(items):]:
        t.set_visible(False)


def _readout(c: ChannelCheck) -> str:
    rms = "--" if math.isnan(c.rms) else f"{c.rms:.1f}"
    ratio = "--" if math.isnan(c.line_noise) else ("inf" if math.isinf(c.line_noise) else f"{c.line_noise:.2f}")
    text = f"{rms} µV rms   {c.mains_hz:g} Hz/band {ratio}"
    flags = [p.upper() for p in c.problems()]
    return text + ("   " + " ".join(flags) if flags else "")


def _nice(v: float) -> float:
    """The smallest 1, 2 or 5 times a power of ten that is at least v."""
    e = math.floor(math.log10(v))
    for m in (1.0, 2.0, 5.0, 10.0):
        if m * 10 ** e >= v * (1 - 1e-12):
            return m * 10 ** e
    return 10.0 ** (e + 1)


def _interactive(canvas: Any) -> bool:
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    return type(canvas) is not FigureCanvasAgg and getattr(canvas, "manager", None) is not None


WINDOW_BACKENDS = ("TkAgg", "QtAgg", "GTK3Agg", "WXAgg", "MacOSX")
OFFSCREEN_BACKENDS = ("agg", "cairo", "pdf", "pgf", "ps", "svg", "template")


def _window_backend(plt: Any) -> str:
    """Switches pyplot to a window backend when an earlier user chose an off-screen one (which
    closes pyplot's off-screen figures); returns the backend to restore afterwards, "" for none."""
    current = plt.get_backend()
    if current.lower() not in OFFSCREEN_BACKENDS:
        return ""
    for name in WINDOW_BACKENDS:
        try:
            plt.switch_backend(name)
            return current
        except Exception:  # not installed, or no display for it
            continue
    return ""


def display_problem() -> Optional[str]:
    """Why no window can open here (None when a display seems present)."""
    if sys.platform.startswith("linux") or "bsd" in sys.platform:
        if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
            return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"
    return None


def _no_display(reason: str) -> NoDisplay:
    return NoDisplay(f"the live view cannot open a window ({reason}). Run it in a desktop session, "
                     "under a virtual display (xvfb-run -a python -m krosdk.view ...), or draw off-screen "
                     "with --no-window --seconds N --save FILE.png (no_window=True from Python)")


class LiveView:
    """The live view of one or more open boxes; `krosdk.view()` builds and runs one.

    After run(): `figure` (matplotlib Figure, closed), `traces` and
    `columns` (what was received and shown, per box), `recordings` (with
    record=...), `files` (the EDF files written), `interrupted` (Ctrl-C),
    `stats` (frames, frame times, queue depth, drops).
    """

    def __init__(self, boxes: Sequence[Any], window: float = DEFAULT_WINDOW_S, mains: float = 50.0,
                 record: Optional[str] = None, start: bool = True, stop: bool = True, no_window: bool = False,
                 fps: float = MAX_FPS, ready: Optional[Callable[["LiveView"], None]] = None):
        if not boxes:
            raise ValueError("no box to view")
        if len(boxes) > MAX_BOXES:
            raise ValueError(f"at most {MAX_BOXES} boxes side by side, not {len(boxes)}")
        if not 0 < window <= max(TIME_BASES_S):
            raise ValueError(f"the window is 0 to {max(TIME_BASES_S):g} s, not {window}")
        if not mains > 0:
            raise ValueError(f"mains frequency must be positive, not {mains}")
        self.boxes = list(boxes)
        self.window = float(window)
        self.mains = float(mains)
        self.record = record
        self.start_boxes = start
        self.stop_boxes = stop
        self.no_window = no_window
        self.period = 1.0 / min(max(fps, 0.1), MAX_FPS)
        self.ready = ready  # called once the window shows and the boxes were started
        self.backend = ""
        self.traces = [Trace(b, record=record is not None) for b in self.boxes]
        self.columns: List[Column] = []
        self.figure: Any = None
        self.interrupted = False
        self.closed_by_user = False
        self.files: List[str] = []
        self.write_errors: List[str] = []
        self.stats: Dict[str, Any] = {}
        self._bg = None          # static background with the texts of the last second
        self._bg_static = None   # static background alone
        self._full = True
        self._blit = False
        self._live = False
        self._starting: List[threading.Thread] = []
        self._restore_backend = ""

    @property
    def recordings(self) -> List[Any]:
        """The krosdk.Recording of every box (with record=...), in box order."""
        return [t.recording for t in self.traces if t.recording is not None]

    # ---- window ----
    def _open(self) -> None:
        import matplotlib

        width = min(3.4 * len(self.traces) + 1.2, 19.0)  # 8 columns still fit a 1920-pixel screen
        size = (max(width, 8.0), 7.2)
        if self.no_window:
            from matplotlib.backends.backend_agg import FigureCanvasAgg
            from matplotlib.figure import Figure

            fig = Figure(figsize=size)
            FigureCanvasAgg(fig)
        else:
            problem = display_problem()
            if problem:
                raise _no_display(problem)
            try:
                import matplotlib.pyplot as plt

                self._restore_backend = _window_backend(plt)
                fig = plt.figure(figsize=size, num="KroSDK live view")
            except Exception as e:  # the toolkit failed to reach the display
                raise _no_display(f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}") from None
            if not _interactive(fig.canvas):
                plt.close(fig)
                raise _no_display(f"matplotlib found no usable window toolkit (its backend is "
                                  f"{matplotlib.get_backend()}; on Debian install python3-tk)")
        self.figure = fig
        self.backend = type(fig.canvas).__name__
        gs = fig.add_gridspec(1, len(self.traces), left=0.085 if len(self.traces) < 3 else 0.045, right=0.99,
                              top=0.885, bottom=0.08, wspace=0.3)
        self.columns = [Column(fig, gs[0, i], tr, self.window) for i, tr in enumerate(self.traces)]
        fig.text(0.5, 0.005, KEYS_HELP, ha="center", va="bottom", fontsize=6.5, color="0.35")
        self._live = not self.no_window
        if self._live:
            canvas = fig.canvas
            self._blit = bool(getattr(canvas, "supports_blit", False)) and hasattr(canvas, "copy_from_bbox")
            canvas.mpl_connect("draw_event", self._on_draw)
            canvas.mpl_connect("close_event", self._on_close)
            canvas.mpl_connect("key_press_event", self._on_key)
            canvas.mpl_connect("scroll_event", self._on_scroll)
            if not self._blit:
                for col in self.columns:
                    for a in col.artists():
                        a.set_animated(False)
            fig.show()
            canvas.flush_events()

    def _on_draw(self, event: Any) -> None:
        if not self._blit:
            return
        canvas = self.figure.canvas
        self._bg_static = canvas.copy_from_bbox(self.figure.bbox)
        self._draw_slow()
        self._draw_fast()

    def _draw_slow(self) -> None:
        """Draws the once-a-second texts over the static background and keeps the result as the
        background of the following frames."""
        fig = self.figure
        for col in self.columns:
            for a in col.slow_artists():
                fig.draw_artist(a)
            col.slow_changed = False
        self._bg = fig.canvas.copy_from_bbox(fig.bbox)

    def _draw_fast(self) -> None:
        fig = self.figure
        for col in self.columns:
            for a in col.fast_artists():
                fig.draw_artist(a)

    def _on_close(self, event: Any) -> None:
        self.closed_by_user = True
        self._live = False

    def _panel(self, ax: Any) -> Tuple[Optional[Column], Optional[int]]:
        for col in self.columns:
            if ax in col.axes:
                return col, col.axes.index(ax)
        return None, None

    def _zoom(self, ax: Any, factor: float) -> None:
        col, k = self._panel(ax)
        if col is None:
            for c in self.columns:
                c.zoom(None, factor)
        else:
            col.zoom(k, factor)
        self._full = True

    def _on_key(self, event: Any) -> None:
        key = event.key
        if key in ("left", "right"):
            i = min(range(len(TIME_BASES_S)), key=lambda j: abs(TIME_BASES_S[j] - self.window))
            i = max(0, min(len(TIME_BASES_S) - 1, i + (1 if key == "right" else -1)))
            self.window = TIME_BASES_S[i]
            for col in self.columns:
                col.set_window(self.window)
            self._full = True
        elif key in ("up", "down"):
            self._zoom(event.inaxes, 0.5 if key == "up" else 2.0)
        elif key == "a":
            for col in self.columns:
                col.autoscale()
            self._full = True

    def _on_scroll(self, event: Any) -> None:
        self._zoom(event.inaxes, 0.8 if event.button == "up" else 1.25)

    def _render(self) -> None:
        if not self._live:
            return
        canvas = self.figure.canvas
        try:
            if not self._blit:
                canvas.draw()
            elif self._full or self._bg is None:
                canvas.draw()  # the draw event takes the new background and draws the traces
                self._full = False
            else:
                if any(col.slow_changed for col in self.columns):
                    canvas.restore_region(self._bg_static)
                    self._draw_slow()
                else:
                    canvas.restore_region(self._bg)
                self._draw_fast()
                canvas.blit(self.figure.bbox)
            canvas.flush_events()
        except Exception as e:  # the window went away between two frames
            if self.closed_by_user:
                return
            raise KroError(f"the window failed: {type(e).__name__}: {e}") from None

    # ---- acquisition ----
    def _start(self, tr: Trace) -> None:
        try:
            tr.box.start()
            tr.acquiring = True
            tr.note = ""
        except CommandError:
            tr.acquiring = False
            tr.note = "" if not tr.head_connected else "start refused"
        except HandleClosed:
            tr.closed = True

    def _start_async(self, tr: Trace) -> None:
        t = threading.Thread(target=self._start, args=(tr,), name=f"krosdk-view-start-{tr.mac_text}", daemon=True)
        self._starting.append(t)
        t.start()

    # ---- the loop ----
    def run(self, seconds: Optional[float] = None, save: Optional[str] = None) -> "LiveView":
        """Shows the boxes until the window closes, Ctrl-C, or `seconds` have passed.

        Then stops the acquisitions (when started here), draws a last frame
        with everything received, saves it to `save` (PNG, or any format
        matplotlib writes), writes the recordings and closes the window.
        """
        if seconds is not None and not seconds > 0:
            raise ValueError(f"seconds must be positive, not {seconds}")
        import matplotlib

        keys = {k: [v for v in matplotlib.rcParams[k] if v not in ("left", "right", "a")]
                for k in ("keymap.back", "keymap.forward")}
        old_handlers = self._catch_signals()
        try:
            with matplotlib.rc_context(keys):
                self._open()
                if self.start_boxes:
                    for tr in self.traces:
                        self._start_async(tr)
                    for t in self._starting:
                        t.join()
                else:
                    for tr in self.traces:
                        tr.acquiring = True
                if self.ready is not None:
                    self.ready(self)
                self._loop(seconds)
                self._finish(save)
        finally:
            self._restore_signals(old_handlers)
            self._close_window()
        return self

    def _loop(self, seconds: Optional[float]) -> None:
        start = time.monotonic()
        end = None if seconds is None else start + seconds
        next_check = start
        autoscaled = [False] * len(self.traces)
        frame_times: Deque[float] = collections.deque(maxlen=FRAME_TIMES_KEPT)
        frames = 0
        while True:
            t0 = time.monotonic()
            for tr in self.traces:
                was_head = tr.head_connected
                tr.take()
                if self.start_boxes and not tr.acquiring and not was_head and tr.head_connected:
                    self._start_async(tr)  # the head came: begin now (start() waits a second)
            if t0 >= next_check:
                next_check = t0 + CHECK_PERIOD_S
                for i, tr in enumerate(self.traces):
                    tr.check(self.mains)
                    if not autoscaled[i] and tr.n >= tr.eeg_rate:
                        self.columns[i].autoscale()
                        autoscaled[i] = True
                        self._full = True
            for col in self.columns:
                if col.update(self.mains):
                    self._full = True
            self._render()
            frames += 1
            frame_times.append(time.monotonic() - t0)
            if self.closed_by_user or self.interrupted or (end is not None and time.monotonic() >= end):
                break
            if self._live:
                self.figure.canvas.flush_events()
            # Drawing takes at most half of the time (and of one core): the
            # SDK's worker threads need the interpreter to queue their blocks.
            now = time.monotonic()
            left = max(t0 + self.period, now + (now - t0)) - now
            if left > 0:
                time.sleep(left)
        wall = time.monotonic() - start
        self.stats = {"frames": frames, "seconds": wall, "fps": frames / wall if wall > 0 else 0.0,
                      "frame_s": list(frame_times), "max_queued": [t.max_queued for t in self.traces],
                      "dropped_blocks": [t.dropped_blocks for t in self.traces],
                      "lag_ms": [list(t.lag_ms) for t in self.traces]}

    def _finish(self, save: Optional[str]) -> None:
        for t in self._starting:
            t.join()
        if self.stop_boxes:
            # In parallel: each stop waits for its box's recording to close.
            stoppers = [threading.Thread(target=_stop_quietly, args=(tr.box,), daemon=True)
                        for tr in self.traces if tr.acquiring and not tr.box.closed]
            for t in stoppers:
                t.start()
            for t in stoppers:
                t.join()
        for tr in self.traces:
            tr.take()
            tr.check(self.mains)
            if tr.recording is not None and not tr.box.closed:
                try:
                    tr.recording.sample_rate_report = tr.box.sample_rate_report()
                    tr.recording.packet_loss_report = tr.box.packet_loss_report()
                except KroError:
                    pass
        for col in self.columns:
            col.update(self.mains)
        if self._live and not self.closed_by_user:
            self._full = True
            self._render()
        if save:
            self.save(save)
        if self.record is not None:
            self._write_recordings()

    def save(self, path: str) -> None:
        """Saves the figure as it stands now (traces included) to `path`."""
        arts = [a for col in self.columns for a in col.artists()]
        animated = [a.get_animated() for a in arts]
        for a in arts:
            a.set_animated(False)
        try:
            self.figure.savefig(path, dpi=100)
        finally:
            for a, was in zip(arts, animated):
                a.set_animated(was)

    def _write_recordings(self) -> None:
        from .edf import write_edf

        several = len(self.traces) > 1
        for tr in self.traces:
            rec = tr.recording
            path = _record_path(self.record, tr.mac_text if several else None)
            if rec is None or not rec.blocks:
                self.write_errors.append(f"{path}: no data came from box {tr.mac_text}, nothing written")
                continue
            try:
                raw = rec.to_mne()
                if tr.box.clock == "wall":
                    raw.set_meas_date(datetime.datetime.fromtimestamp(rec.start_ms() / 1000.0,
                                                                      datetime.timezone.utc))
                write_edf(raw, path)
                self.files.append(path)
            except (OSError, ValueError) as e:
                self.write_errors.append(f"{path}: {e}")

    def _close_window(self) -> None:
        if self.figure is None or self.no_window:
            return
        try:
            import matplotlib.pyplot as plt

            plt.close(self.figure)
            if self._restore_backend:
                plt.switch_backend(self._restore_backend)
        except Exception:  # the toolkit may already have torn the window down
            pass

    # ---- Ctrl-C ----
    def _catch_signals(self) -> Dict[int, Any]:
        if threading.current_thread() is not threading.main_thread():
            return {}
        old: Dict[int, Any] = {}

        def handler(signum, frame):
            self.interrupted = True

        for s in (signal.SIGINT, getattr(signal, "SIGTERM", None)):
            if s is not None:
                old[s] = signal.signal(s, handler)
        return old

    @staticmethod
    def _restore_signals(old: Dict[int, Any]) -> None:
        for s, h in old.items():
            signal.signal(s, h)


def _stop_quietly(box: Any) -> None:
    try:
        box.stop()
    except KroError:
        pass


def _record_path(path: str, mac: Optional[str]) -> str:
    if mac is None:
        return path
    stem, ext = os.path.splitext(path)
    return f"{stem}_{mac}{ext or '.edf'}"


def view(boxes: Union[Any, Sequence[Any]], window: float = DEFAULT_WINDOW_S, mains: float = 50.0,
         record: Optional[str] = None, seconds: Optional[float] = None, save: Optional[str] = None,
         start: bool = True, stop: bool = True, no_window: bool = False) -> LiveView:
    """Shows open boxes live (one column each, up to 8) until the window closes, Ctrl-C or `seconds`.

    window: seconds shown (1 to 60); mains: 50 or 60 Hz for the line-noise
    check; record: an EDF+ file written at the end with krosdk.write_edf
    (with several boxes one file each, the MAC added to the name); save: an
    image of the last frame; start/stop: start the acquisition first (again
    once a missing head connects) and stop it at the end; no_window: draw
    off-screen (for save). Returns the LiveView (its figure, traces,
    recordings and files). Raises NoDisplay when no window can open.
    """
    box_list = list(boxes) if isinstance(boxes, (list, tuple)) else [boxes]
    return LiveView(box_list, window=window, mains=mains, record=record, start=start, stop=stop,
                    no_window=no_window).run(seconds=seconds, save=save)


# ---------------------------------------------------------------------------
# python -m krosdk.view
# ---------------------------------------------------------------------------
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_NO_BOX, EXIT_NO_HEAD, EXIT_WRITE, EXIT_INTERRUPTED = 0, 1, 2, 3, 5, 6, 130


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line of `python -m krosdk.view`; returns the exit code.

    0 ok, 1 failure (no display among them), 2 bad arguments, 3 no box
    found, 5 no head known, 6 the recording or image cannot be written,
    130 interrupted (the recording is still written).
    """
    import argparse

    from .listing import boxes as find_boxes
    from .mac import parse_mac

    ap = argparse.ArgumentParser(prog="python -m krosdk.view",
                                 description="Live view of up to 8 boxes: traces, triggers, gaps, signal check.")
    ap.add_argument("macs", nargs="*", metavar="MAC", help="boxes to show (default: the first box found)")
    ap.add_argument("--hub", help="without MAC: every box behind this hub (up to 8)")
    ap.add_argument("--wait", type=float, default=3.0, help="seconds to wait for hubs and boxes (default 3)")
    ap.add_argument("--window", type=float, default=DEFAULT_WINDOW_S, help="seconds shown (default 10)")
    ap.add_argument("--mains", type=float, choices=(50.0, 60.0), default=50.0, help="mains frequency (default 50)")
    ap.add_argument("--record", metavar="FILE.edf", help="record to EDF+ while viewing")
    ap.add_argument("--seconds", type=float, help="close the view after N seconds")
    ap.add_argument("--save", metavar="FILE.png", help="save the last frame")
    ap.add_argument("--no-window", action="store_true", help="draw off-screen (with --save)")
    args = ap.parse_args(argv)

    def fail(code: int, text: str) -> int:
        print(f"krosdk.view: {text}", file=sys.stderr)
        return code

    if len(args.macs) > MAX_BOXES:
        return fail(EXIT_USAGE, f"at most {MAX_BOXES} boxes side by side, not {len(args.macs)}")
    if not 0 < args.window <= max(TIME_BASES_S):
        return fail(EXIT_USAGE, f"--window is 0 to {max(TIME_BASES_S):g} seconds")
    if args.seconds is not None and not args.seconds > 0:
        return fail(EXIT_USAGE, "--seconds must be positive")
    try:
        macs = [parse_mac(m) for m in args.macs]
    except (KroError, ValueError) as e:
        return fail(EXIT_USAGE, str(e))
    for path in (args.record, args.save):
        problem = _unwritable(path)
        if problem:
            return fail(EXIT_WRITE, problem)
    if not args.no_window:
        problem = display_problem()
        if problem:
            return fail(EXIT_FAILED, str(_no_display(problem)))
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return fail(EXIT_FAILED, "matplotlib is missing: install python3-matplotlib (Debian) or "
                                 "`pip install matplotlib`")

    from .handle import open as open_box

    opened = []
    try:
        if not macs:
            found = find_boxes(hub=args.hub, wait=args.wait)
            if not found:
                return fail(EXIT_NO_BOX, "no box found" + (f" behind hub {args.hub}" if args.hub else ""))
            chosen = found[:MAX_BOXES] if args.hub else found[:1]
            if args.hub and len(found) > MAX_BOXES:
                print(f"krosdk.view: hub {args.hub} has {len(found)} boxes; showing the first {MAX_BOXES}",
                      file=sys.stderr)
            macs = [b.mac for b in chosen]
        for m in macs:
            opened.append(open_box(m, hub_wait=args.wait))
        lv = LiveView(opened, window=args.window, mains=args.mains, record=args.record, no_window=args.no_window,
                      ready=lambda v: print(f"krosdk.view: showing {', '.join(t.mac_text for t in v.traces)}; "
                                            "Ctrl-C or close the window to end", flush=True))
        lv.run(seconds=args.seconds, save=args.save)
    except KeyboardInterrupt:  # before the view took over Ctrl-C: nothing was recorded yet
        return fail(EXIT_INTERRUPTED, "interrupted")
    except NoDisplay as e:
        return fail(EXIT_FAILED, str(e))
    except CommandError as e:
        return fail(EXIT_NO_HEAD, str(e))
    except KroError as e:
        code = EXIT_NO_BOX if type(e).__name__ == "BoxNotFound" else EXIT_FAILED
        return fail(code, str(e))
    except OSError as e:
        return fail(EXIT_WRITE, str(e))
    finally:
        for b in opened:
            b.close()
    for path in lv.files:
        print(f"{path}: written")
    if args.save:
        print(f"{args.save}: saved")
    for err in lv.write_errors:
        print(f"krosdk.view: {err}", file=sys.stderr)
    if lv.write_errors:
        return EXIT_WRITE
    return EXIT_INTERRUPTED if lv.interrupted else EXIT_OK


def _unwritable(path: Optional[str]) -> Optional[str]:
    if not path:
        return None
    if os.path.isdir(path):
        return f"{path} is a folder"
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return f"cannot write {path}: folder {folder} does not exist"
    if not os.access(folder, os.W_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        return f"cannot write {path}: permission denied"
    return None
