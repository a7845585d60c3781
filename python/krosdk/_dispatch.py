"""The C callbacks of every handle and the per-handle state they feed.

The C callbacks carry no user pointer, so one set of ctypes callback
objects (created once, alive for the whole process, hence as long as any
handle) routes by the handle address. They run on the SDK's worker thread
and only copy what they need and queue it: no user code runs there, nothing
blocks (a full queue counts the loss and says so with an event).
"""
from __future__ import annotations

import collections
import ctypes
import os
import queue
import struct
import sys
import threading
import time
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from . import _cdefs, _lib
from .events import (BoxConnection, DataTimeout, Event, EventsLost, HeadConnection, Overflow, PacketLoss,
                     RecordState, Trigger)

# What the worker queues per block; turned into a Block on the reader's thread:
# time stamp, packet id, notify id, filled, EEG, accelerometer, repeated.
RawItem = Tuple[int, int, int, bool, np.ndarray, np.ndarray, bool]

_EMPTY = np.zeros((0, 0), dtype=np.int32)


class HandleState:
    """Everything the callbacks of one handle write and the reader side takes."""

    def __init__(self, max_blocks: int, max_events: int):
        # A deque, not a queue.Queue: appending takes no lock on the worker;
        # the condition is only signalled while a reader waits.
        self.blocks: "collections.deque[RawItem]" = collections.deque()
        self.max_blocks = max_blocks
        self.cv = threading.Condition()
        self.waiters = 0
        self.events: "queue.Queue[Event]" = queue.Queue(maxsize=max_events)
        self.box_connected = False
        self.box_since = 0.0       # time.monotonic() when the box last connected
        self.head_connected = False
        self.recording = False
        self.records_ended = 0     # recordings the library closed (their reports are final)
        self.filling = False       # inside our gap filler: blocks are fill blocks
        self.blocks_received = 0   # every block the worker handed over
        self.dropped_blocks = 0    # of those, how many did not fit the queue
        self.events_lost = 0
        self._run = [0, 0, 0]      # dropped, first id, last id of the current overflow run
        self._events_lost_run = 0
        self.lock = threading.Lock()  # orders the overflow bookkeeping against flush()
        # Views over the library's memory at the addresses the last block
        # came from. The worker passes the same record and sample arrays
        # every time, so a block is read with one unpack and two copies,
        # without a ctypes call. A view is only read inside a callback
        # whose pointer equals its address (and shape), so it reads
        # exactly what that pointer points to.
        self.rec_addr = 0
        self.rec_mem: Optional[memoryview] = None
        self.eeg_view = _View()
        self.acc_view = _View()
        # (native thread id, thread state) kept for the workers that delivered blocks.
        self.kept_states: List[Tuple[int, int]] = []
        # Packet and notify id of the block before, to tell a packet the box
        # sent twice (same packet id, next notify id) from a new one.
        self.last_pkg = -1
        self.last_nid = -2

    def bind_record(self, addr: int) -> None:
        self.rec_mem = memoryview((ctypes.c_char * _NOTIFY_SIZE).from_address(addr)).cast("B")
        self.rec_addr = addr

    # ---- worker side ----
    def put_block(self, item: RawItem) -> None:
        self.blocks_received += 1
        if len(self.blocks) >= self.max_blocks:
            with self.lock:
                self.dropped_blocks += 1
                run = self._run
                if run[0] == 0:
                    run[1] = item[2]
                run[0] += 1
                run[2] = item[2]
            return
        self.blocks.append(item)
        if self.waiters:
            with self.cv:
                self.cv.notify_all()
        if self._run[0]:
            self.flush()

    # ---- reader side ----
    def get_block(self, wait: float) -> Optional[RawItem]:
        """The oldest queued block, waiting up to `wait` s; None when none came."""
        try:
            return self.blocks.popleft()
        except IndexError:
            pass
        if wait <= 0:
            return None
        with self.cv:
            self.waiters += 1
            try:
                if not self.blocks:
                    self.cv.wait(wait)
            finally:
                self.waiters -= 1
        try:
            return self.blocks.popleft()
        except IndexError:
            return None

    def put_event(self, ev: Event) -> None:
        try:
            self.events.put_nowait(ev)
        except queue.Full:
            self.events_lost += 1
            self._events_lost_run += 1
            return
        if self._events_lost_run:
            n, self._events_lost_run = self._events_lost_run, 0
            try:
                self.events.put_nowait(EventsLost(time.time(), n))
            except queue.Full:
                self._events_lost_run += n

    def flush(self) -> None:
        """Reports a pending overflow run as an Overflow event."""
        with self.lock:
            dropped, first, last = self._run
            self._run = [0, 0, 0]
        if dropped:
            self.put_event(Overflow(time.time(), dropped, first, last))


_states: Dict[int, HandleState] = {}

# ctypes gives a foreign thread a fresh interpreter thread state for every
# callback and frees it afterwards, which costs more than the callback
# itself. One extra hold per worker thread keeps its thread state for the
# thread's life; once the handle is closed and its worker has ended, the
# state is freed (release_thread_states).
_ensure = ctypes.pythonapi.PyGILState_Ensure
_ensure.restype = ctypes.c_int
_ensure.argtypes = []
_tstate_get = ctypes.pythonapi.PyThreadState_Get
_tstate_get.restype = ctypes.c_void_p
_tstate_get.argtypes = []
_tstate_clear = ctypes.pythonapi.PyThreadState_Clear
_tstate_clear.restype = None
_tstate_clear.argtypes = [ctypes.c_void_p]
_tstate_delete = ctypes.pythonapi.PyThreadState_Delete
_tstate_delete.restype = None
_tstate_delete.argtypes = [ctypes.c_void_p]
_kept = threading.local()


def _keep_thread_state(st: HandleState) -> None:
    if not getattr(_kept, "done", False):
        _kept.done = True
        _ensure()
        st.kept_states.append((threading.get_native_id(), _tstate_get()))


def _thread_ended(native_id: int) -> bool:
    # Only where it can be told for sure: freeing the state of a thread that
    # still runs would crash it at its next callback. Elsewhere the state
    # stays, as it would without this.
    if sys.platform.startswith("linux"):
        return not os.path.exists(f"/proc/self/task/{native_id}")
    return False


# Kept states of closed handles whose threads had not ended yet when looked at.
_orphans: List[Tuple[int, int]] = []
_orphans_lock = threading.RLock()


def release_thread_states(st: HandleState) -> int:
    """Frees the states kept for a closed handle's workers, and those of earlier
    handles, once their threads have ended; returns how many are still held."""
    with _orphans_lock:
        _orphans.extend(st.kept_states)
        st.kept_states = []
        ended = [o for o in _orphans if o[1] and _thread_ended(o[0])]
        # Out of the list before freeing: clearing a state runs finalizers,
        # which may close another handle and come back here.
        for o in ended:
            _orphans.remove(o)
        held = len(_orphans)
    for _, ts in ended:
        _tstate_clear(ts)
        _tstate_delete(ts)
    return held


def attach(addr: int, st: HandleState) -> None:
    _states[addr] = st


def detach(addr: int) -> None:
    _states.pop(addr, None)


_NOTIFY = struct.Struct("@qqqPiiPii")  # KroNotifyData, natural alignment (checked by the tests)
_NOTIFY_SIZE = _NOTIFY.size


class _View:
    """An int32 (count, ch) array over library memory at addr; copied out per block."""

    __slots__ = ("addr", "count", "ch", "array")

    def __init__(self) -> None:
        self.addr = self.count = self.ch = 0
        self.array = _EMPTY

    def bind(self, addr: int, count: int, ch: int) -> None:
        n = count * ch
        if n <= 0 or not addr:
            self.array = _EMPTY
        else:
            mem = (ctypes.c_char * (n * 4)).from_address(addr)
            self.array = np.frombuffer(mem, dtype=np.int32).reshape(count, ch)
        self.addr, self.count, self.ch = addr, count, ch


def _guard(fn: Callable) -> Callable:
    """Nothing may escape into C: an error in a callback is logged and dropped."""
    def wrapper(*args):
        try:
            return fn(*args)
        except BaseException as e:  # noqa: B036
            try:
                _lib.logger.error("krosdk callback %s failed: %r", fn.__name__, e)
            except BaseException:  # noqa: B036
                pass
            return None
    wrapper.__name__ = fn.__name__
    return wrapper


def _on_data(h, data_addr):
    # The hot path: no wrapper frame, plain addresses instead of ctypes pointer objects.
    try:
        st = _states.get(h)
        if st is None:
            return
        if not getattr(_kept, "done", False):
            _keep_thread_state(st)
        if data_addr != st.rec_addr:
            st.bind_record(data_addr)
        ts, pkg, nid, eeg, ech, ecount, acc, ach, acount = _NOTIFY.unpack_from(st.rec_mem)
        ev = st.eeg_view
        if eeg != ev.addr or ecount != ev.count or ech != ev.ch:
            ev.bind(eeg, ecount, ech)
        av = st.acc_view
        if acc != av.addr or acount != av.count or ach != av.ch:
            av.bind(acc, acount, ach)
        filling = st.filling
        repeated = not filling and pkg == st.last_pkg and nid == st.last_nid + 1
        st.last_pkg, st.last_nid = pkg, nid
        st.put_block((ts, pkg, nid, filling, ev.array.copy(), av.array.copy(), repeated))
    except BaseException as e:  # noqa: B036 - nothing may escape into C
        try:
            _lib.logger.error("krosdk data callback failed: %r", e)
        except BaseException:  # noqa: B036
            pass


@_guard
def _on_trigger(h, time_ms, trig_type, trig_v):
    st = _states.get(h)
    if st is not None:
        # Runs on the worker that delivered the blocks: the last one is the
        # block the library carried this trigger's time through.
        anchor = st.last_nid if st.last_nid >= 0 else None
        st.put_event(Trigger(time.time(), int(time_ms), int(trig_type), int(trig_v), anchor))


def _state_cb(kind, value: bool):
    @_guard
    def cb(h):
        st = _states.get(h)
        if st is None:
            return
        if kind is HeadConnection:
            st.head_connected = value
        elif kind is BoxConnection:
            if value and not st.box_connected:
                st.box_since = time.monotonic()
            st.box_connected = value
        else:
            if not value:
                st.records_ended += 1  # first: a reader that sees the recording over sees it counted
            st.recording = value
            if value:
                st.last_pkg, st.last_nid = -1, -2  # a new recording: no block before its first
        st.put_event(kind(time.time(), value))
    cb.__name__ = f"on_{kind.__name__}_{value}"
    return cb


@_guard
def _on_timeout(h, last_data_ms):
    st = _states.get(h)
    if st is not None:
        st.put_event(DataTimeout(time.time(), int(last_data_ms)))


def _on_lost(h, last_notify_id, lost, ms_lost):
    try:
        st = _states.get(h)
        if st is None:
            return False
        st.put_event(PacketLoss(time.time(), int(last_notify_id), int(lost), int(ms_lost)))
        st.filling = True
        try:
            # The library's filler delivers the zero blocks through _on_data.
            _lib.get().kro_sdk_lost_fill_0(h, last_notify_id, lost, ms_lost)
        finally:
            st.filling = False
        return True
    except BaseException:  # noqa: B036
        return False


def _monotonic_ms() -> int:
    return time.monotonic_ns() // 1_000_000


# Same ABI as FuncKroDataNotify, but both arguments arrive as plain ints.
_DATA_FAST = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)(_on_data)
DATA = ctypes.cast(_DATA_FAST, _cdefs.FuncKroDataNotify)
TRIGGER = _cdefs.FuncKroTriggerNotify(_on_trigger)
HEAD_ON = _cdefs.FuncKroRecorderConnected(_state_cb(HeadConnection, True))
HEAD_OFF = _cdefs.FuncKroRecorderDisconnected(_state_cb(HeadConnection, False))
BOX_ON = _cdefs.FuncKroRecorderConnected(_state_cb(BoxConnection, True))
BOX_OFF = _cdefs.FuncKroRecorderDisconnected(_state_cb(BoxConnection, False))
REC_ON = _cdefs.FuncKroRecorderConnected(_state_cb(RecordState, True))
REC_OFF = _cdefs.FuncKroRecorderDisconnected(_state_cb(RecordState, False))
TIMEOUT = _cdefs.FuncKroRecorderTimeout(_on_timeout)
LOST = _cdefs.FuncKroRecorderPkgLost(_on_lost)
MONOTONIC = _cdefs.FuncKroGetTime(_guard(_monotonic_ms))
NULL_TIME = ctypes.cast(None, _cdefs.FuncKroGetTime)
NULL_TIMEOUT = ctypes.cast(None, _cdefs.FuncKroRecorderTimeout)


def register_all(lib, ptr) -> None:
    lib.kro_sdk_register_data_notify(ptr, DATA)
    lib.kro_sdk_register_trigger_notify(ptr, TRIGGER)
    lib.kro_sdk_register_record_state_notify(ptr, REC_ON, REC_OFF)
    lib.kro_sdk_set_pkg_lost_notify(ptr, LOST)
    lib.kro_sdk_register_box_conn_notify(ptr, BOX_ON, BOX_OFF)
    lib.kro_sdk_register_conn_notify(ptr, HEAD_ON, HEAD_OFF)


def unregister_all(lib, ptr) -> None:
    lib.kro_sdk_register_data_notify(ptr, ctypes.cast(None, _cdefs.FuncKroDataNotify))
    lib.kro_sdk_register_trigger_notify(ptr, ctypes.cast(None, _cdefs.FuncKroTriggerNotify))
    nc = ctypes.cast(None, _cdefs.FuncKroRecorderConnected)
    nd = ctypes.cast(None, _cdefs.FuncKroRecorderDisconnected)
    lib.kro_sdk_register_record_state_notify(ptr, nc, nd)
    lib.kro_sdk_register_conn_notify(ptr, nc, nd)
    lib.kro_sdk_register_box_conn_notify(ptr, nc, nd)
    lib.kro_sdk_set_pkg_lost_notify(ptr, ctypes.cast(None, _cdefs.FuncKroRecorderPkgLost))
    lib.kro_sdk_set_data_timeout(ptr, _cdefs.NO_TIMEOUT, NULL_TIMEOUT)


CLOCKS: Dict[str, object] = {"wall": NULL_TIME, "monotonic": MONOTONIC}
