"""The loaded library, shared by the whole package, and its process-wide hooks."""
from __future__ import annotations

import atexit
import ctypes
import logging
import queue
import re
import threading
from typing import Callable, Dict, List, Optional

from . import _cdefs, _loader

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
# The library's enumeration arrays are shared per function: one caller at a time.
enum_lock = threading.Lock()
_closers: List[Callable[[], None]] = []

logger = logging.getLogger("krosdk")


def get() -> ctypes.CDLL:
    """The library, loaded and declared on first use."""
    global _lib
    if _lib is None:
        with _lock:
            if _lib is None:
                lib = _cdefs.bind(_loader.load())
                _LogBridge.install(lib)
                _lib = lib
    return _lib


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library from an explicit path (before any other use)."""
    global _lib
    with _lock:
        if _lib is None:
            lib = _cdefs.bind(_loader.load(path))
            _LogBridge.install(lib)
            _lib = lib
    return _lib


def on_exit(closer: Callable[[], None]) -> None:
    """Runs closer before the interpreter shuts down (open handles register here)."""
    _closers.append(closer)


def forget_exit(closer: Callable[[], None]) -> None:
    try:
        _closers.remove(closer)
    except ValueError:
        pass


# The library's note on a box another program holds (see kro_sdk_enum_device
# in KroSDK.h): "box <MAC> busy: held by another program[ (<who>)] on <port>".
_BUSY = re.compile(r"box ([0-9A-Za-z:]+) (busy: held by another program(?: \([^)]*\))?)")
# A line the package asks for to know that every earlier line has been read:
# a null handle logs one, from this function.
_BARRIER = ") kro_sdk_get_heart_rate: "
# Boxes whose latest note is kept, at most.
_MAX_BUSY_NOTES = 1024


class _LogBridge:
    """Routes the SDK's log lines to the `krosdk` logger.

    The library's logger thread holds its queue lock while it calls the
    print function, so the callback only queues the text; a Python thread
    hands it to logging, where user handlers may take their time. On the
    way it keeps the library's notes on boxes other programs hold.
    """

    _q: "queue.SimpleQueue[Optional[str]]" = queue.SimpleQueue()
    _cb = None
    _thread: Optional[threading.Thread] = None
    _lib: Optional[ctypes.CDLL] = None
    _busy: "Dict[str, str]" = {}
    _barrier = threading.Condition()
    _barriers_seen = 0

    @classmethod
    def install(cls, lib: ctypes.CDLL) -> None:
        def on_line(text, length):  # logger thread: copy and queue only
            try:
                cls._q.put(ctypes.string_at(text, length).decode("utf-8", "replace") if text else "")
            except BaseException:  # noqa: B036 - nothing may escape into C
                pass

        cls._cb = _cdefs.FuncKroSDKPrint(on_line)
        cls._lib = lib
        cls._thread = threading.Thread(target=cls._pump, name="krosdk-log", daemon=True)
        cls._thread.start()
        lib.kro_sdk_set_print_func(cls._cb)

    @classmethod
    def _pump(cls) -> None:
        while True:
            line = cls._q.get()
            if line is None:
                return
            line = line.rstrip("\n")
            if not line:
                continue
            if _BARRIER in line and "assert(handle" in line:
                with cls._barrier:
                    cls._barriers_seen += 1
                    cls._barrier.notify_all()
                continue
            for mac, text in _BUSY.findall(line):
                key = mac.replace(":", "").upper()
                cls._busy.pop(key, None)
                if len(cls._busy) >= _MAX_BUSY_NOTES:
                    cls._busy.pop(next(iter(cls._busy)))
                cls._busy[key] = text
            level = logging.WARNING if "assert" in line or "error" in line.lower() else logging.INFO
            try:
                logger.log(level, "%s", line)
            except Exception:  # a broken handler must not stop the pump
                pass

    @classmethod
    def busy_note(cls, mac_key: str, wait: float = 1.0) -> Optional[str]:
        """The library's latest "busy: held by another program ..." for a box
        (MAC text without separators, upper case), once every line logged
        before this call has been read; None when there is none."""
        if cls._lib is None or cls._thread is None:
            return None
        with cls._barrier:
            want = cls._barriers_seen + 1
        cls._lib.kro_sdk_get_heart_rate(None)
        with cls._barrier:
            cls._barrier.wait_for(lambda: cls._barriers_seen >= want, timeout=wait)
        return cls._busy.get(mac_key)

    @classmethod
    def uninstall(cls) -> None:
        if cls._lib is not None:
            cls._lib.kro_sdk_set_print_func(ctypes.cast(None, _cdefs.FuncKroSDKPrint))
        cls._q.put(None)
        if cls._thread is not None:
            cls._thread.join(timeout=1.0)


@atexit.register
def _shutdown() -> None:
    # Open handles first: their workers must not call into a finalising interpreter.
    for closer in list(reversed(_closers)):
        try:
            closer()
        except Exception:
            pass
    _LogBridge.uninstall()


def busy_note(mac_key: str) -> Optional[str]:
    """See _LogBridge.busy_note."""
    return _LogBridge.busy_note(mac_key)
