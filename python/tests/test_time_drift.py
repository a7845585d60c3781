"""A box whose clock runs fast: the stamps follow its sample clock without stepping back or jumping, and
triggers stay within 2 samples of the sample taken at their moment. 5000 ppm over 12 s drifts as far
(60 ms) as 500 ppm over two minutes; bench/bench_time_line.py runs 500 ppm for minutes."""
from __future__ import annotations

import os
import time

import numpy as np
import pytest

import krosdk
from simulator import Simulator, sim_exe
from test_time_line import _check_alignment, _record

PPM = 5000
SECONDS = 12.0


@pytest.fixture(scope="module")
def fast_clock_sim():
    if not os.environ.get("KROSDK_SIM_USB_PORTS"):
        pytest.fail("set KROSDK_SIM_USB_PORTS to kro-sim's USB port shim (libkro_sim_usb_ports.so)")
    sim = Simulator(sim_exe(), None, ["102"], first_index=0xC0, extra=["--clock-ppm", str(PPM)])
    os.environ["KRO_SIM_PORTS"] = ",".join(b.port for b in sim.boxes)
    try:
        yield sim
    finally:
        os.environ.pop("KRO_SIM_PORTS", None)
        sim.stop()


def test_a_fast_box_clock_keeps_stamps_steady_and_triggers_on_their_samples(fast_clock_sim):
    krosdk.boxes(local=True, wait=10)
    with krosdk.open(fast_clock_sim.boxes[0].mac_text, clock="wall") as box:
        deadline = time.monotonic() + 10
        while not box.head_connected and time.monotonic() < deadline:
            time.sleep(0.05)
        samples = [int(500 * (1.0 + 1.3 * k)) + 7 * k for k in range(int((SECONDS - 1.5) / 1.3))]
        rec = _record(box, fast_clock_sim, 0, SECONDS, samples, dups=0)
    stamps = np.array([b.time_stamp for b in rec.blocks if not b.filled])
    steps = np.diff(stamps)
    assert steps.min() >= 0 and steps.max() <= 2 * 20, (steps.min(), steps.max())
    # The fitted block duration is the fast sample clock's, not the nominal one.
    fit = rec.stamp_line()
    assert fit.block_ms == pytest.approx(20.0 / (1 + PPM * 1e-6), abs=0.01)
    _check_alignment(rec, samples, dups=0)
