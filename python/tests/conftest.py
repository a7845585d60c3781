"""Fixtures: the library under test (KROSDK_LIBRARY) and kro-sim (KROSDK_SIM) on loopback.

The hub tests share one simulated hub; every test that binds UDP 54366 runs
in this one pytest process, serially.
"""
from __future__ import annotations

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from simulator import Simulator, sim_exe  # noqa: E402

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
