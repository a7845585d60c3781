"""Fixtures: the library under test (KROSDK_LIBRARY) and kro-sim (KROSDK_SIM) on loopback.

The hub tests share one simulated hub; every test that binds UDP 54366 runs
in this one pytest process, serially.
"""
from __future__ import annotations

import ctypes
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from simulator import Simulator, sim_exe  # noqa: E402

# kro-sim's pseudo-terminal boxes reach the library as USB ports through this
# shim, which must come before the library in the symbol lookup.
_USB_SHIM = os.environ.get("KROSDK_SIM_USB_PORTS")
if _USB_SHIM:
    ctypes.CDLL(_USB_SHIM, mode=ctypes.RTLD_GLOBAL)

import krosdk  # noqa: E402

HUB = "pytest-hub"
# Box MACs of this suite (A1B2C3D4E5A0 ...) differ from those of the C++ end-to-end tests.
FIRST_INDEX = 0xA0
HEADS = ["102", "101", "103", "102"]
HUB_SIGHTING_S = 25.0  # the listener retries a busy UDP 54366 every 5 s


@pytest.fixture(scope="session")
def hub_sim():
    sim = Simulator(sim_exe(), HUB, HEADS, first_index=FIRST_INDEX)
    try:
        if HUB not in krosdk.hubs(wait=HUB_SIGHTING_S, name=HUB):
            pytest.fail(f"hub {HUB} not heard within {HUB_SIGHTING_S} s")
        found = krosdk.boxes(hub=HUB, wait=10)
        assert len(found) == len(HEADS), found
        yield sim
    finally:
        sim.stop()


@pytest.fixture
def open_box(hub_sim):
    """open_box(i, **kw): box i of the hub, opened with monotonic time stamps; closed after the test."""
    opened = []

    def opener(i: int, **kw):
        kw.setdefault("clock", "monotonic")
        box = krosdk.open(hub_sim.boxes[i].mac, **kw)
        opened.append(box)
        deadline = time.monotonic() + 10
        while not (box.box_connected and box.head_connected) and time.monotonic() < deadline:
            time.sleep(0.05)
        return box

    yield opener
    for b in opened:
        b.close()


@pytest.fixture(scope="module")
def pty_sim():
    """kro-sim with two boxes on pseudo-terminals, listed as local USB ports."""
    if not _USB_SHIM:
        pytest.fail("set KROSDK_SIM_USB_PORTS to kro-sim's USB port shim (libkro_sim_usb_ports.so)")
    sim = Simulator(sim_exe(), None, ["102", "101"], first_index=0xB0)
    os.environ["KRO_SIM_PORTS"] = ",".join(b.port for b in sim.boxes)
    try:
        yield sim
    finally:
        os.environ.pop("KRO_SIM_PORTS", None)
        sim.stop()
