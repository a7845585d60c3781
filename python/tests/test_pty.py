"""Boxes on local (pseudo-terminal) serial ports, found and read like USB boxes."""
from __future__ import annotations

import numpy as np
import pytest

import krosdk
from sim_signal import expected_acc, expected_eeg


def test_local_boxes_are_listed_as_usb_ports(pty_sim):
    found = {b.mac: b for b in krosdk.boxes(local=True, wait=10)}
    for sb in pty_sim.boxes:
        b = found[sb.mac]
        assert (b.hub_name, b.slot, b.local, b.mac_text) == ("PCUSB", 0, True, sb.mac_text)


@pytest.mark.parametrize("i, shape", [(0, (4, 10, 1)), (1, (2, 50, 5))])
def test_a_local_box_delivers_the_exact_signal_and_fills_a_gap(pty_sim, i, shape):
    ch, per, acc_per = shape
    krosdk.boxes(local=True, wait=10)
    with krosdk.open(pty_sim.boxes[i].mac_text, clock="monotonic") as box:
        assert box.position == krosdk.Position("PCUSB", 0, pty_sim.boxes[i].mac)
        assert (box.eeg_channels, box.eeg_pkg_len) == (ch, per)
        box.start()
        got = [box.read(timeout=5.0) for _ in range(5)]
        pty_sim.command(f"gap {i} 2")
        while sum(b.filled for b in got) < 2 or got[-1].filled:
            got.append(box.read(timeout=5.0))
        box.stop()
        assert [b.notify_id for b in got] == list(range(len(got)))
        assert sum(b.filled for b in got) == 2
        for b in got:
            if not b.filled:
                np.testing.assert_array_equal(b.raw_eeg, expected_eeg(b.pkg_id, per, ch))
                np.testing.assert_array_equal(b.raw_acc, expected_acc(b.pkg_id, acc_per, 3))
        assert box.packet_loss_report()["allLost"] == 2
