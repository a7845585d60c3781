"""An open box: descriptions, acquisition, blocks, events and reports."""
from __future__ import annotations

import ctypes
import json
import queue
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Type, Union

from . import _cdefs, _dispatch, _lib
from .block import Block, Scale
from .errors import BoxLost, BoxNotFound, CommandError, HandleClosed, Interrupted, ReadTimeout
from .events import Event
from .listing import BoxInfo, boxes as _boxes
from .mac import MacLike, format_mac, parse_mac

_SLICE = 0.1  # s: how often a waiting reader looks at close() and Ctrl-C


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

    def __init__(self, ptr: int, mac: int, clock: str, max_blocks: int, max_events: int):
        self._lib = _lib.get()
        self._ptr: Optional[int] = ptr
        self._mac = mac
        self.clock = clock
        self._state = _dispatch.HandleState(max_blocks, max_events)
        self._handlers: List[Tuple[Type[Event], Callable[[Event], Any]]] = []
        self._dispatcher: Optional[threading.Thread] = None
        self._close_lock = threading.Lock()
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
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<krosdk.Box {format_mac(self._mac)}{' closed' if self.closed else ''}>"

    # ---- acquisition ----
    def start(self) -> None:
        """Starts acquiring (the library pauses 1 s first). CommandError when refused."""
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
        st = self._state
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        try:
            while True:
                wait = _SLICE if deadline is None else min(_SLICE, deadline - time.monotonic())
                item = st.get_block(wait)
                if item is not None:
                    return self._block(item)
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

    def blocks(self, seconds: float, timeout: float = 5.0) -> Iterator[Block]:
        """Yields blocks for `seconds` of wall time (read() with `timeout` between two blocks)."""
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

    def _block(self, item) -> Block:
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
        return int(self._lib.kro_sdk_get_box_mac(self._h()))

    @property
    def mac_text(self) -> str:
        return _cdefs.text_of(bytes(self._lib.kro_mac_to_str(self.mac).str)) or format_mac(self._mac)

    @property
    def box_id(self) -> str:
        return _cdefs.text_of(bytes(self._lib.kro_mac_to_ID(self.mac).str))

    @property
    def name(self) -> str:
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
        """True while the channel to the box is usable (as last reported)."""
        self._h()
        return self._state.box_connected

    @property
    def head_name(self) -> str:
        return _cdefs.text_of(bytes(self._lib.kro_sdk_get_recoder_name(self._h()).str))

    @property
    def head_mac(self) -> int:
        """The head's MAC number (head encoding); 0 when no head is known."""
        return int(self._lib.kro_sdk_get_recoder_mac(self._h()))

    @property
    def head_mac_text(self) -> str:
        m = self.head_mac
        return _cdefs.text_of(bytes(self._lib.kro_mac_to_str(m).str)) if m else ""

    @property
    def head_id(self) -> str:
        m = self.head_mac
        return _cdefs.text_of(bytes(self._lib.kro_mac_to_ID(m).str)) if m else ""

    @property
    def head_connected(self) -> bool:
        return bool(self._lib.kro_sdk_get_record_conn_state(self._h()))

    @property
    def acq_start_time(self) -> int:
        """Application-clock ms of the first block of the current or last acquisition; 0 before."""
        return int(self._lib.kro_sdk_get_acq_start_time(self._h()))

    @property
    def position(self) -> Position:
        d = self._lib.kro_sdk_get_position(self._h())
        return Position(_cdefs.text_of(bytes(d.hub_name.str)), int(d.slot), int(d.mac))

    # ---- channel parameters ----
    def _p(self, name: str):
        return getattr(self._lib, name)(self._h())

    eeg_rate = property(lambda s: float(s._p("kro_sdk_get_recoder_eeg_sample_rate")), doc="EEG sample rate, Hz")
    acc_rate = property(lambda s: float(s._p("kro_sdk_get_recoder_acc_sample_rate")), doc="ACC sample rate, Hz")
    eeg_pkg_len = property(lambda s: int(s._p("kro_sdk_get_recoder_eeg_pkg_len")), doc="EEG samples per block")
    acc_pkg_len = property(lambda s: int(s._p("kro_sdk_get_recoder_acc_pkg_len")), doc="ACC samples per block")
    eeg_channels = property(lambda s: int(s._p("kro_sdk_get_recoder_eeg_channel_count")), doc="EEG channels")
    acc_channels = property(lambda s: int(s._p("kro_sdk_get_recoder_acc_channel_count")), doc="ACC channels")
    eeg_resolution = property(lambda s: int(s._p("kro_sdk_get_recoder_eeg_resolution")), doc="bits per EEG value")
    acc_resolution = property(lambda s: int(s._p("kro_sdk_get_recoder_acc_resolution")), doc="bits per ACC value")
    eeg_phys_max = property(lambda s: float(s._p("kro_sdk_get_eeg_phy_max")), doc="EEG physical maximum")
    eeg_phys_min = property(lambda s: float(s._p("kro_sdk_get_eeg_phy_min")), doc="EEG physical minimum")
    eeg_digital_max = property(lambda s: int(s._p("kro_sdk_get_eeg_digtal_max")), doc="EEG digital maximum")
    eeg_digital_min = property(lambda s: int(s._p("kro_sdk_get_eeg_digtal_min")), doc="EEG digital minimum")
    eeg_unit = property(lambda s: (s._p("kro_sdk_get_eeg_phy_unit") or b"").decode(), doc="EEG unit (uV)")
    acc_phys_max = property(lambda s: float(s._p("kro_sdk_get_acc_phy_max")), doc="ACC physical maximum")
    acc_phys_min = property(lambda s: float(s._p("kro_sdk_get_acc_phy_min")), doc="ACC physical minimum")
    acc_digital_max = property(lambda s: int(s._p("kro_sdk_get_acc_digtal_max")), doc="ACC digital maximum")
    acc_digital_min = property(lambda s: int(s._p("kro_sdk_get_acc_digtal_min")), doc="ACC digital minimum")
    acc_unit = property(lambda s: (s._p("kro_sdk_get_acc_phy_unit") or b"").decode(), doc="ACC unit (mG)")

    def refresh_scales(self) -> None:
        """Re-reads the physical scales (after the head type became known or changed)."""
        self._eeg_scale = Scale.of(self.eeg_phys_min, self.eeg_phys_max, self.eeg_digital_min,
                                   self.eeg_digital_max, self.eeg_unit)
        self._acc_scale = Scale.of(self.acc_phys_min, self.acc_phys_max, self.acc_digital_min,
                                   self.acc_digital_max, self.acc_unit)

    def describe(self) -> Dict[str, Any]:
        """The box, the head and every channel parameter as one dict."""
        keys = ["mac_text", "box_id", "name", "head_name", "head_mac_text", "head_id", "head_connected",
                "eeg_rate", "acc_rate", "eeg_pkg_len", "acc_pkg_len", "eeg_channels", "acc_channels",
                "eeg_resolution", "acc_resolution", "eeg_phys_min", "eeg_phys_max", "eeg_digital_min",
                "eeg_digital_max", "eeg_unit", "acc_phys_min", "acc_phys_max", "acc_digital_min",
                "acc_digital_max", "acc_unit"]
        out = {k: getattr(self, k) for k in keys}
        out["position"] = self.position.__dict__
        return out

    # ---- reports ----
    def sample_rate_report(self) -> Dict[str, Any]:
        """Measured EEG sample rate of the current or last recording ({} before the first)."""
        return json.loads((self._lib.kro_sdk_get_record_sample_rate(self._h()) or b"{}").decode())

    def packet_loss_report(self) -> Dict[str, Any]:
        """Packet losses of the current or last recording ({} before the first)."""
        return json.loads((self._lib.kro_sdk_get_record_pkg_lost(self._h()) or b"{}").decode())

    # ---- recording ----
    def record(self, seconds: float, start: bool = True, stop: bool = True, timeout: float = 5.0):
        """Collects `seconds` of blocks and triggers into a krosdk.Recording (see Recording.to_mne())."""
        from .recording import Recording
        return Recording.collect(self, seconds, start=start, stop=stop, timeout=timeout)


_STOP = object()


def open(mac: Union[MacLike, BoxInfo], clock: str = "wall", max_blocks: int = 4096, max_events: int = 4096,
         discover: bool = True, hub_wait: float = 3.0) -> Box:  # noqa: A001 - the package's entry point
    """Opens a box by MAC number, MAC text or BoxInfo; use it as a context manager.

    clock: "wall" (ms since 1970 UTC) or "monotonic" (time.monotonic() in ms)
    for block stamps and trigger times. max_blocks / max_events bound the
    queues; what does not fit is counted and reported (Overflow, EventsLost).
    discover: probe for the box first when the library does not know it yet.
    """
    if isinstance(mac, BoxInfo):
        mac = mac.mac
    value = parse_mac(mac)
    if clock not in _dispatch.CLOCKS:
        raise ValueError(f"clock is one of {sorted(_dispatch.CLOCKS)}, not {clock!r}")
    if max_blocks < 1 or max_events < 1:
        raise ValueError("queue bounds must be at least 1")
    lib = _lib.get()
    if discover and not _cdefs.text_of(bytes(lib.kro_mac_to_str(value).str)):
        _boxes(wait=0.0)
        if hub_wait > 0 and not _cdefs.text_of(bytes(lib.kro_mac_to_str(value).str)):
            end = time.monotonic() + hub_wait
            while time.monotonic() < end and not any(b.mac == value for b in _boxes()):
                time.sleep(0.2)
    ptr = lib.kro_sdk_connect(value, _dispatch.CLOCKS[clock])
    if not ptr:
        raise BoxNotFound(f"box {format_mac(value)} cannot be opened: not found by discovery, or its port "
                          "cannot be opened (see the krosdk log)")
    return Box(ptr, value, clock, max_blocks, max_events)
