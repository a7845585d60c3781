"""Hubs and boxes the library can reach."""
from __future__ import annotations

import ctypes
import time
from dataclasses import dataclass
from typing import List, Optional

from . import _cdefs, _lib
from .mac import format_mac

LOCAL_HUB = "PCUSB"
_LOCAL_QUERY = "pc_usb_default"


@dataclass(frozen=True)
class BoxInfo:
    """One box as enumeration found it."""

    mac: int           #: box MAC number (box encoding), what open() takes
    mac_text: str      #: the MAC text the box reported
    box_id: str        #: the box's identifier ("" when unknown)
    hub_name: str      #: hub carrying the box; "PCUSB" on a local USB port
    slot: int          #: hub interface number + 1; 0 on a local USB port

    @property
    def local(self) -> bool:
        """True on a local USB port, False behind a network hub."""
        return self.slot == 0 and self.hub_name == LOCAL_HUB

    @property
    def network(self) -> bool:
        """True behind a network hub."""
        return not self.local


def _names(arr) -> List[str]:
    out: List[str] = []
    if not arr:
        return out
    i = 0
    while True:
        raw = bytes(arr[i].str)
        if not any(raw):
            return out
        out.append(_cdefs.text_of(raw))
        i += 1


def _devices(arr) -> List[BoxInfo]:
    lib = _lib.get()
    out: List[BoxInfo] = []
    if not arr:
        return out
    i = 0
    while True:
        d = arr[i]
        if d.slot == 0 and d.mac == 0 and not any(bytes(d.hub_name.str)):
            return out
        text = _cdefs.text_of(bytes(lib.kro_mac_to_str(d.mac).str)) or format_mac(d.mac)
        box_id = _cdefs.text_of(bytes(lib.kro_mac_to_ID(d.mac).str))
        out.append(BoxInfo(mac=int(d.mac), mac_text=text, box_id=box_id,
                           hub_name=_cdefs.text_of(bytes(d.hub_name.str)), slot=int(d.slot)))
        i += 1


def hubs(wait: float = 0.0, name: Optional[str] = None) -> List[str]:
    """Names of the hubs heard now.

    The first call starts listening for hub announcements (about one a
    second). With `wait` > 0 the call waits up to that many seconds until at
    least one hub (or the hub called `name`) is heard.
    """
    lib = _lib.get()
    deadline = time.monotonic() + max(0.0, wait)
    while True:
        with _lib.enum_lock:
            found = _names(lib.kro_sdk_enum_hub())
        if (name is None and found) or (name is not None and name in found) or time.monotonic() >= deadline:
            return found
        time.sleep(0.1)


def boxes(hub: Optional[str] = None, wait: float = 0.0, local: bool = False) -> List[BoxInfo]:
    """Probes and lists boxes.

    hub=None probes every port (all hubs and the local USB ports); a hub name
    probes that hub's boxes only; local=True probes the local USB ports only.
    With `wait` > 0 the call first waits up to that long for a hub to be
    heard (for `hub`, that hub), then probes until a box turns up or the time
    is over. Probing talks to every box that is not open, so it takes a while.
    """
    lib = _lib.get()
    deadline = time.monotonic() + max(0.0, wait)
    if not local and wait > 0:
        hubs(wait=wait, name=hub)
    while True:
        with _lib.enum_lock:
            if local:
                arr = lib.kro_sdk_enum_in_hub(_cdefs.KroName(_LOCAL_QUERY.encode()))
            elif hub is not None:
                arr = lib.kro_sdk_enum_in_hub(_name_record(hub))
            else:
                arr = lib.kro_sdk_enum_device()
            found = _devices(arr)
        if found or time.monotonic() >= deadline:
            return found
        time.sleep(0.2)


def _name_record(name: str) -> _cdefs.KroName:
    raw = name.encode("utf-8")
    if len(raw) > 20 or b"\0" in raw:
        raise ValueError(f"a hub name has at most 20 bytes and no NUL: {name!r}")
    return _cdefs.KroName(raw)


def mac_text(mac: int) -> str:
    """The MAC text the library registered for a MAC number ("" when unknown)."""
    return _cdefs.text_of(bytes(_lib.get().kro_mac_to_str(ctypes.c_uint64(mac)).str))
