"""An open box: descriptions, acquisition, blocks, events and reports."""
from __future__ import annotations

import ctypes
import json
import queue
import threading
import time
from dataclasses import dataclass
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Set,
                    Tuple, Type, Union)

from . import _cdefs, _dispatch, _lib
from .block import Block, Scale
from .errors import BoxBusy, BoxLost, BoxNotFound, CommandError, HandleClosed, Interrupted, ReadTimeout
from .events import Event
from .listing import BoxInfo, boxes as _boxes
from .mac import MacLike, format_mac, parse_mac
from .recording import Recording

_SLICE = 0.1  # s: how often a waiting reader looks at close() and Ctrl-C
READY_WAIT = 3.0  # s: how long open() waits for the box to report its head by default
HEAD_REPORT_S = 1.0  # s after the box connected by which it has surely reported its head

# Box MACs open in this process: a second handle to one box would fight the
# first over its channel, so open() refuses it with BoxBusy.
_open_macs: Set[int] = set()
_open_lock = threading.Lock()

# The channel parameters: (property, C getter, type, docstring). Each becomes
# a read-only property of Box with that type and docstring; describe() lists
# them in this order. They follow the head type the box reports (0 or 0.0
# while it is unknown, see wait_ready()).
CHANNEL_PARAMETERS: Tuple[Tuple[str, str, type, str], ...] = (
    ("eeg_rate", "kro_sdk_get_recoder_eeg_sample_rate", float, "EEG sample rate in Hz."),
    ("acc_rate", "kro_sdk_get_recoder_acc_sample_rate", float, "Accelerometer sample rate in Hz (0.0 without one)."),
    ("eeg_pkg_len", "kro_sdk_get_recoder_eeg_pkg_len", int, "EEG samples per block."),
    ("acc_pkg_len", "kro_sdk_get_recoder_acc_pkg_len", int, "Accelerometer samples per block."),
    ("eeg_channels", "kro_sdk_get_recoder_eeg_channel_count", int, "Number of EEG channels."),
    ("acc_channels", "kro_sdk_get_recoder_acc_channel_count", int, "Number of accelerometer axes (3, or 0)."),
    ("eeg_resolution", "kro_sdk_get_recoder_eeg_resolution", int, "Bits per EEG value."),
    ("acc_resolution", "kro_sdk_get_recoder_acc_resolution", int, "Bits per accelerometer value."),
    ("eeg_phys_min", "kro_sdk_get_eeg_phy_min", float, "EEG physical minimum in eeg_unit (maps to eeg_digital_min)."),
    ("eeg_phys_max", "kro_sdk_get_eeg_phy_max", float, "EEG physical maximum in eeg_unit (maps to eeg_digital_max)."),
    ("eeg_digital_min", "kro_sdk_get_eeg_digtal_min", int, "EEG digital minimum (raw count)."),
    ("eeg_digital_max", "kro_sdk_get_eeg_digtal_max", int, "EEG digital maximum (raw count)."),
    ("eeg_unit", "kro_sdk_get_eeg_phy_unit", str, "EEG physical unit (\"uV\")."),
    ("acc_phys_min", "kro_sdk_get_acc_phy_min", float, "Accelerometer physical minimum in acc_unit."),
    ("acc_phys_max", "kro_sdk_get_acc_phy_max", float, "Accelerometer physical maximum in acc_unit."),
    ("acc_digital_min", "kro_sdk_get_acc_digtal_min", int, "Accelerometer digital minimum (raw count)."),
    ("acc_digital_max", "kro_sdk_get_acc_digtal_max", int, "Accelerometer digital maximum (raw count)."),
    ("acc_unit", "kro_sdk_get_acc_phy_unit", str, "Accelerometer physical unit (\"mG\")."),
)


@dataclass(frozen=True)
class Position:
    """Where the box hangs: hub name ("PCUSB" locally), slot (0 locally) and box MAC; all empty when unlisted."""

    hub_name: str
    slot: int
    mac: int


class Box:
    """A handle to one box; create it with krosdk.open().

    Threads: the SDK's worker only queues copies; read(), blocks(),
    next_event() and events() take them on the caller's thread, and handlers
    registered with on() run on a Python thread owned by this object.
    """

    def __init__(self, ptr: int, mac: int, clock: str, max_blocks: int, max_events: int) -> None:
        """Wraps a handle the library opened; applications call krosdk.open() instead."""
        self._lib = _lib.get()
        self._ptr: Optional[int] = ptr
        self._mac = mac
        self.clock = clock
        self._state = _dispatch.HandleState(max_blocks, max_events)
        self._handlers: List[Tuple[Type[Event], Callable[[Event], Any]]] = []
        self._dispatcher: Optional[threading.Thread] = None
        self._close_lock = threading.Lock()
        self._report_lock = threading.Lock()  # the library frees a report's text at the next call
        self._final_reports: Dict[str, Optional[Dict[str, Any]]] = {}
        self._stops = 0  # stop() calls: ends a blocks() loop without `seconds`
        _dispatch.attach(ptr, self._state)
        _dispatch.register_all(self._lib, ptr)
        self._eeg_scale = Scale.of(self.eeg_phys_min, self.eeg_phys_max, self.eeg_digital_min,
                                   self.eeg_digital_max, self.eeg_unit)
        self._acc_scale = Scale.of(self.acc_phys_min, self.acc_phys_max, self.acc_digital_min,
                                   self.acc_digital_max, self.acc_unit)
        _lib.on_exit(self.close)

    # ---- life ----
    def _h(self) -> int:
        ptr = self._ptr
        if ptr is None:
            raise HandleClosed(f"box {format_mac(self._mac)} was closed")
        return ptr

    @property
    def closed(self) -> bool:
        """True once close() has run."""
        return self._ptr is None

    def close(self) -> None:
        """Stops acquiring, closes the handle and the event thread. Idempotent.

        Blocks still queued stay readable with read() until the queue is
        empty; then read() raises HandleClosed.
        """
        with self._close_lock:
            ptr, self._ptr = self._ptr, None
            if ptr is None:
                return
            _lib.forget_exit(self.close)
            with _open_lock:
                _open_macs.discard(self._mac)
            # The worker is joined inside disconnect; it may still deliver until then.
            self._lib.kro_sdk_disconnect(ptr)
            _dispatch.detach(ptr)
            _dispatch.release_thread_states(self._state)
            self._state.flush()
            if self._dispatcher is not None:
                self._state.events.put(_STOP)  # type: ignore[arg-type]
                if threading.current_thread() is not self._dispatcher:
                    self._dispatcher.join(timeout=5.0)

    def __enter__(self) -> "Box":
        """The box itself; leaving the block closes it."""
        return self

    def __exit__(self, *exc: Any) -> None:
        """Closes the box."""
        self.close()

    def __repr__(self) -> str:
        return f"<krosdk.Box {format_mac(self._mac)}{' closed' if self.closed else ''}>"

    # ---- acquisition ----
    def start(self) -> None:
        """Starts acquiring (the library pauses 1 s first). CommandError when refused.

        To start several boxes, krosdk.start_all() starts them in parallel.
        """
        st = self._lib.kro_sdk_start_acq(self._h())
        if st != _cdefs.OK:
            raise CommandError(f"start refused ({_cdefs.STATUS_NAMES.get(st, st)}): box connected="
                               f"{self._state.box_connected}, head connected={self.head_connected}, "
                               f"head type known={self.eeg_channels > 0}")
        self.refresh_scales()

    def stop(self, wait: float = 2.0) -> None:
        """Stops acquiring and waits up to `wait` s for the recording to close (its
        reports are final then); the record-stopped event follows."""
        self._lib.kro_sdk_stop_acq(self._h())
        self._stops += 1
        with self._state.cv:
            self._state.cv.notify_all()  # a blocks() loop without `seconds` ends now
        end = time.monotonic() + wait
        while self._state.recording and time.monotonic() < end and self._ptr is not None:
            time.sleep(0.01)

    def restart(self) -> None:
        """Restarts the box. CommandError when the box is not connected."""
        st = self._lib.kro_sdk_restart(self._h())
        if st != _cdefs.OK:
            raise CommandError(f"restart refused ({_cdefs.STATUS_NAMES.get(st, st)})")

    def set_data_timeout(self, seconds: Optional[float]) -> None:
        """Reports DataTimeout events when no block came for `seconds` (None: never); applies from the next start()."""
        ms = _cdefs.NO_TIMEOUT if seconds is None else max(1, min(int(seconds * 1000), _cdefs.NO_TIMEOUT - 1))
        cb = _dispatch.NULL_TIMEOUT if seconds is None else _dispatch.TIMEOUT
        self._lib.kro_sdk_set_data_timeout(self._h(), ms, cb)

    def read(self, timeout: Optional[float] = 5.0) -> Block:
        """The next block. Waits up to `timeout` seconds (None: for ever).

        ReadTimeout when none came (BoxLost when the box is disconnected by
        then), HandleClosed once the handle is closed and the queue empty,
        Interrupted (a KeyboardInterrupt too) on Ctrl-C.
        """
        b = self._next(timeout, None)
        assert b is not None
        return b

    def _next(self, timeout: Optional[float], stops: Optional[int]) -> Optional[Block]:
        """read(); with `stops` given, None once stop() was called since and nothing is queued."""
        st = self._state
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        try:
            while True:
                wait = _SLICE if deadline is None else min(_SLICE, deadline - time.monotonic())
                item = st.get_block(wait)
                if item is not None:
                    return self._block(item)
                if stops is not None and self._stops != stops:
                    return None
                if self._ptr is None:
                    raise HandleClosed(f"box {format_mac(self._mac)} was closed and no block is left")
                if deadline is not None and time.monotonic() >= deadline:
                    if not self._state.box_connected:
                        raise BoxLost(f"no block for {timeout} s and box {format_mac(self._mac)} is disconnected")
                    raise ReadTimeout(f"no block for {timeout} s from box {format_mac(self._mac)}")
        except KeyboardInterrupt as e:
            if isinstance(e, Interrupted):
                raise
            raise Interrupted("interrupted while waiting for a block") from e

    def read_nowait(self) -> Optional[Block]:
        """The next queued block, or None."""
        item = self._state.get_block(0.0)
        if item is not None:
            return self._block(item)
        if self._ptr is None:
            raise HandleClosed(f"box {format_mac(self._mac)} was closed and no block is left")
        return None

    def drain(self, limit: Optional[int] = None) -> List[Block]:
        """Every block queued now (at most `limit`), without waiting: the cheap way to read in batches."""
        q = self._state.blocks
        out: List[Block] = []
        if not q:  # the usual case for a reader that polls: no exception to raise and catch
            return out
        try:
            while limit is None or len(out) < limit:
                out.append(self._block(q.popleft()))
        except IndexError:
            pass
        return out

    def blocks(self, seconds: Optional[float] = None, timeout: float = 5.0) -> Iterator[Block]:
        """Yields blocks for `seconds` of wall time, or without `seconds` until stop() or close().

        Between two blocks it waits up to `timeout` s like read() (and raises
        like read()). Without `seconds`, stop() (from a handler or another
        thread) ends the loop once the blocks queued by then are yielded, and
        close() ends it once the queue is empty.
        """
        if seconds is None:
            stops = self._stops
            while True:
                try:
                    b = self._next(timeout, stops)
                except HandleClosed:
                    return
                if b is None:
                    return
                yield b
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            try:
                yield self.read(timeout=min(timeout, left) if left < timeout else timeout)
            except ReadTimeout:
                if time.monotonic() >= end:
                    return
                raise

    def _block(self, item: _dispatch.RawItem) -> Block:
        ts, pkg, nid, filled, eeg, acc, repeated = item
        return Block(ts, pkg, nid, filled, eeg, acc, self._eeg_scale, self._acc_scale, repeated=repeated)

    @property
    def queued(self) -> int:
        """Blocks waiting to be read."""
        return len(self._state.blocks)

    @property
    def blocks_received(self) -> int:
        """Blocks the library delivered to this handle (queued, read or dropped)."""
        return self._state.blocks_received

    @property
    def dropped_blocks(self) -> int:
        """Blocks that did not fit the queue because the application read too slowly."""
        return self._state.dropped_blocks

    @property
    def events_lost(self) -> int:
        """Events that did not fit the event queue."""
        return self._state.events_lost

    # ---- events ----
    def next_event(self, timeout: Optional[float] = 0.0) -> Optional[Event]:
        """The next event, waiting up to `timeout` s (None: for ever); None when there is none."""
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        try:
            while True:
                wait = _SLICE if deadline is None else min(_SLICE, deadline - time.monotonic())
                try:
                    ev = self._state.events.get(timeout=wait) if wait > 0 else self._state.events.get_nowait()
                except queue.Empty:
                    if deadline is not None and time.monotonic() >= deadline:
                        return None
                    continue
                if ev is _STOP:
                    return None
                return ev
        except KeyboardInterrupt as e:
            if isinstance(e, Interrupted):
                raise
            raise Interrupted("interrupted while waiting for an event") from e

    def events(self) -> List[Event]:
        """Every event queued now."""
        out: List[Event] = []
        while True:
            try:
                ev = self._state.events.get_nowait()
            except queue.Empty:
                return out
            if ev is not _STOP:
                out.append(ev)

    def wait_event(self, kind: Type[Event], timeout: float, where: Callable[[Event], bool] = lambda e: True,
                   seen: Optional[List[Event]] = None) -> Optional[Event]:
        """Waits for an event of `kind` matching `where`; other events go to `seen` when given."""
        end = time.monotonic() + timeout
        while True:
            ev = self.next_event(timeout=max(0.0, end - time.monotonic()))
            if ev is None:
                return None
            if isinstance(ev, kind) and where(ev):
                return ev
            if seen is not None:
                seen.append(ev)

    def on(self, kind: Type[Event], handler: Callable[[Event], Any]) -> None:
        """Calls handler(event) for every event of `kind` (Event: all), on a Python thread of this handle.

        Once a handler is registered, events go to handlers instead of
        next_event()/events(). A handler that raises is logged and skipped.
        """
        self._h()
        self._handlers.append((kind, handler))
        if self._dispatcher is None:
            self._dispatcher = threading.Thread(target=self._dispatch, name=f"krosdk-events-{self._mac:012X}",
                                                daemon=True)
            self._dispatcher.start()

    def _dispatch(self) -> None:
        while True:
            ev = self._state.events.get()
            if ev is _STOP:
                return
            for kind, fn in list(self._handlers):
                if isinstance(ev, kind):
                    try:
                        fn(ev)
                    except Exception:
                        _lib.logger.exception("krosdk event handler %r failed", fn)

    # ---- descriptions ----
    @property
    def mac(self) -> int:
        """The box's MAC number (box encoding)."""
        return int(self._lib.kro_sdk_get_box_mac(self._h()))

    @property
    def mac_text(self) -> str:
        """The box's MAC text, e.g. "A1B2C3D4E500"."""
        return _cdefs.text_of(bytes(self._lib.kro_mac_to_str(self.mac).str)) or format_mac(self._mac)

    @property
    def box_id(self) -> str:
        """The box's identifier ("" when unknown)."""
        return _cdefs.text_of(bytes(self._lib.kro_mac_to_ID(self.mac).str))

    @property
    def name(self) -> str:
        """The box's name ("box-..."), at most 20 characters."""
        return _cdefs.text_of(bytes(self._lib.kro_sdk_get_box_name(self._h()).str))

    def rename(self, name: str) -> None:
        """Renames the box to "box-" + name (at most 20 characters, no control characters)."""
        raw = name.encode("utf-8")
        if len(raw) > 20 or any(c < 0x20 or c == 0x7F for c in raw):
            raise ValueError(f"a box name has at most 20 bytes and no control characters: {name!r}")
        st = self._lib.kro_sdk_set_box_name(self._h(), ctypes.byref(_cdefs.KroName(raw)))
        if st != _cdefs.OK:
            raise CommandError(f"rename refused ({_cdefs.STATUS_NAMES.get(st, st)})")

    @property
    def box_connected(self) -> bool:
        """True from the box's first answer on its open channel until that channel is lost (as last reported)."""
        self._h()
        return self._state.box_connected

    @property
    def head_name(self) -> str:
        """The name of the head bound to the box ("" when none is known)."""
        return _cdefs.text_of(bytes(self._lib.kro_sdk_get_recoder_name(self._h()).str))

    @property
    def head_mac(self) -> int:
        """The head's MAC number (head encoding); 0 when no head is known."""
        return int(self._lib.kro_sdk_get_recoder_mac(self._h()))

    @property
    def head_mac_text(self) -> str:
        """The head's MAC text ("" when no head is known)."""
        m = self.head_mac
        return _cdefs.text_of(bytes(self._lib.kro_mac_to_str(m).str)) if m else ""

    @property
    def head_id(self) -> str:
        """The head's identifier ("" when no head is known)."""
        m = self.head_mac
        return _cdefs.text_of(bytes(self._lib.kro_mac_to_ID(m).str)) if m else ""

    @property
    def head_connected(self) -> bool:
        """True while the head is connected to the box (known once wait_ready() returned True)."""
        return bool(self._lib.kro_sdk_get_record_conn_state(self._h()))

    @property
    def acq_start_time(self) -> int:
        """Application-clock ms of the first block of the current or last acquisition; 0 before."""
        return int(self._lib.kro_sdk_get_acq_start_time(self._h()))

    @property
    def position(self) -> Position:
        """Where the box hangs now: hub, slot and MAC (all empty when it is no longer listed)."""
        d = self._lib.kro_sdk_get_position(self._h())
        return Position(_cdefs.text_of(bytes(d.hub_name.str)), int(d.slot), int(d.mac))

    # ---- channel parameters (properties made from CHANNEL_PARAMETERS below the class) ----
    def _p(self, getter: str) -> Any:
        return getattr(self._lib, getter)(self._h())

    def refresh_scales(self) -> None:
        """Re-reads the physical scales (after the head type became known or changed)."""
        self._eeg_scale = Scale.of(self.eeg_phys_min, self.eeg_phys_max, self.eeg_digital_min,
                                   self.eeg_digital_max, self.eeg_unit)
        self._acc_scale = Scale.of(self.acc_phys_min, self.acc_phys_max, self.acc_digital_min,
                                   self.acc_digital_max, self.acc_unit)

    def describe(self) -> Dict[str, Any]:
        """The box, the head and every channel parameter as one dict."""
        keys = ["mac_text", "box_id", "name", "head_name", "head_mac_text", "head_id", "head_connected"]
        keys += [p[0] for p in CHANNEL_PARAMETERS]
        out = {k: getattr(self, k) for k in keys}
        out["position"] = self.position.__dict__
        return out

    # ---- readiness ----
    def wait_ready(self, timeout: float = READY_WAIT) -> bool:
        """Waits up to `timeout` s until the box has reported its head; True when it has.

        Ready means the channel to the box is up and the box has told whether
        its head is connected: then head_connected, head_mac and the channel
        parameters are meaningful. open() calls this already (its `ready_wait`
        argument); a box with no head bound stays not ready, so this returns
        False after `timeout`.
        """
        end = time.monotonic() + max(0.0, timeout)
        while True:
            if self.ready:
                return True
            if time.monotonic() >= end:
                return False
            time.sleep(0.02)

    @property
    def ready(self) -> bool:
        """True when the box is connected and has reported its head (connected, or bound but off)."""
        h = self._h()
        st = self._state
        if not st.box_connected:
            return False
        if self._lib.kro_sdk_get_record_conn_state(h):
            return True
        # The head's MAC is known from discovery before the box has answered
        # on this connection; its off state is only trusted once the box has
        # had time to report it.
        return bool(self._lib.kro_sdk_get_recoder_mac(h)) and time.monotonic() - st.box_since >= HEAD_REPORT_S

    # ---- reports ----
    def sample_rate_report(self) -> Optional[Dict[str, Any]]:
        """The measured EEG sample rate of the last finished recording; None before the first ends.

        Keys: "sampleRate" (Hz, the mean of the splits' rates) and "detail",
        one dict per split of at most an hour: "sampleRate" (Hz),
        "startTimeMs" and "endTimeMs" (the handle's clock, ms: wall clock
        since 1970, or time.monotonic() in ms with clock="monotonic"),
        "startNotifyId" and "endNotifyId" (block numbers). The report is final
        once the recording has stopped (stop() returned, or the RecordState
        event with started=False came); during a later acquisition it still
        describes the recording before it.
        """
        return self._report("kro_sdk_get_record_sample_rate")

    def packet_loss_report(self) -> Optional[Dict[str, Any]]:
        """Packets lost in the last finished recording; None before the first ends.

        Keys: "allLost" (packets lost in all) and "detail", one dict per gap:
        "notifyId" (the block after which packets were missing), "lostCount"
        (packets; 0 for a gap too long to estimate or a repeated packet) and
        "TimeStampMs" (the handle's clock, ms). Final and kept like
        sample_rate_report().
        """
        return self._report("kro_sdk_get_record_pkg_lost")

    def _report(self, getter: str) -> Optional[Dict[str, Any]]:
        h = self._h()
        st = self._state
        if st.recording or not st.records_ended:
            return self._final_reports.get(getter)
        with self._report_lock:
            text = getattr(self._lib, getter)(h)
            report = json.loads((text or b"{}").decode())
        if st.recording:  # a new acquisition began while reading: keep the last finished one
            return self._final_reports.get(getter)
        self._final_reports[getter] = report
        return report

    # ---- recording ----
    def record(self, seconds: float, start: bool = True, stop: bool = True, timeout: float = 5.0) -> "Recording":
        """Collects `seconds` of blocks, triggers and events into a krosdk.Recording.

        start/stop: start and stop the acquisition here (start=False when it
        already runs). `timeout`: longest wait for one block. When the
        recording ends early (Ctrl-C: Interrupted; lost box: BoxLost; no
        block within `timeout`: ReadTimeout; or any other error) the error is
        raised as usual with the partial Recording, triggers and events
        included, as its `recording` attribute, ready to export.
        """
        return Recording.collect(self, seconds, start=start, stop=stop, timeout=timeout)


_STOP = object()


def _parameter(getter: str, kind: type, doc: str) -> property:
    if kind is str:
        def get(self: Box) -> Any:
            return (self._p(getter) or b"").decode()
    else:
        def get(self: Box) -> Any:
            return kind(self._p(getter))
    get.__doc__ = doc
    get.__annotations__ = {"self": "Box", "return": kind}
    return property(get, doc=doc)


for _name, _getter, _kind, _doc in CHANNEL_PARAMETERS:
    setattr(Box, _name, _parameter(_getter, _kind, _doc))
del _name, _getter, _kind, _doc


def open(mac: Union[MacLike, BoxInfo], clock: str = "wall", max_blocks: int = 4096, max_events: int = 4096,
         discover: bool = True, hub_wait: float = 3.0,
         ready_wait: float = READY_WAIT) -> Box:  # noqa: A001 - the package's entry point
    """Opens a box by MAC number, MAC text or BoxInfo; use it as a context manager.

    clock: "wall" (ms since 1970 UTC) or "monotonic" (time.monotonic() in ms)
    for block stamps and trigger times. max_blocks / max_events bound the
    queues; what does not fit is counted and reported (Overflow, EventsLost).
    discover: probe for the box first when the library does not know it yet.
    ready_wait: wait up to this long for the box to report its head (see
    Box.wait_ready()), so that head_connected is right when open() returns.
    BoxBusy when the box is already open in this process or another program
    holds it (the message says which, with its process id when known),
    BoxNotFound when it cannot be opened.
    """
    if isinstance(mac, BoxInfo):
        mac = mac.mac
    value = parse_mac(mac)
    if clock not in _dispatch.CLOCKS:
        raise ValueError(f"clock is one of {sorted(_dispatch.CLOCKS)}, not {clock!r}")
    if max_blocks < 1 or max_events < 1:
        raise ValueError("queue bounds must be at least 1")
    lib = _lib.get()
    with _open_lock:
        if value in _open_macs:
            raise BoxBusy(f"box {format_mac(value)} is already open in this process; close that handle first")
        _open_macs.add(value)
    try:
        box = _connect(lib, value, clock, max_blocks, max_events, discover, hub_wait)
    except BaseException:
        with _open_lock:
            _open_macs.discard(value)
        raise
    if ready_wait > 0:
        box.wait_ready(ready_wait)
    return box


def _connect(lib: ctypes.CDLL, value: int, clock: str, max_blocks: int, max_events: int, discover: bool,
             hub_wait: float) -> Box:
    if discover and not _cdefs.text_of(bytes(lib.kro_mac_to_str(value).str)):
        _boxes(wait=0.0)
        if hub_wait > 0 and not _cdefs.text_of(bytes(lib.kro_mac_to_str(value).str)):
            end = time.monotonic() + hub_wait
            while time.monotonic() < end and not any(b.mac == value for b in _boxes()):
                time.sleep(0.2)
    ptr = lib.kro_sdk_connect(value, _dispatch.CLOCKS[clock])
    if not ptr:
        text = _cdefs.text_of(bytes(lib.kro_mac_to_str(value).str))
        busy = _lib.busy_note(text.replace(":", "").upper()) if text else None
        if busy is not None:
            raise BoxBusy(f"box {format_mac(value)} {busy}")
        raise BoxNotFound(f"box {format_mac(value)} cannot be opened: not found by discovery, or its port "
                          "cannot be opened (see the krosdk log)")
    return Box(ptr, value, clock, max_blocks, max_events)


def start_all(boxes: Iterable[Box]) -> None:
    """Starts every box at once, in parallel threads: n boxes start in about the time of one.

    A box that refuses does not hold up the others: they are started, and
    one CommandError naming every refused box (and why) is raised at the end.
    """
    todo: List[Box] = list(boxes)
    errors: List[Tuple[Box, BaseException]] = []
    lock = threading.Lock()

    def one(b: Box) -> None:
        try:
            b.start()
        except BaseException as e:  # noqa: B036 - reported below, for every box
            with lock:
                errors.append((b, e))

    threads = [threading.Thread(target=one, args=(b,), name=f"krosdk-start-{i}", daemon=True)
               for i, b in enumerate(todo)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        order = {id(b): i for i, b in enumerate(todo)}
        errors.sort(key=lambda be: order[id(be[0])])
        text = "; ".join(f"box {format_mac(b._mac)}: {e}" for b, e in errors)
        raise CommandError(f"{len(errors)} of {len(todo)} boxes did not start: {text}") from errors[0][1]
