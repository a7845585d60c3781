"""End to end against kro-sim's hub on loopback: listing, descriptions, exact
samples, gaps, triggers, connection faults, reports, overflow and closing."""
from __future__ import annotations

import _thread
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import krosdk
from krosdk import _dispatch
from conftest import HEADS, HUB
from sim_signal import expected_acc, expected_eeg

SHAPES = {"102": (4, 10, 1), "101": (2, 50, 5), "103": (4, 50, 5)}  # EEG channels, EEG and ACC per block


def test_listing_shows_every_box_of_the_hub(hub_sim):
    assert HUB in krosdk.hubs()
    found = {b.mac: b for b in krosdk.boxes(hub=HUB)}
    for sb in hub_sim.boxes:
        b = found[sb.mac]
        assert (b.mac_text, b.hub_name, b.slot) == (sb.mac_text, HUB, sb.index + 1)
        assert b.box_id == "21" + sb.box_id[2:]  # the library's identifier rule
        assert b.network and not b.local
    assert krosdk.boxes(hub="no-such-hub") == []


@pytest.mark.parametrize("i", [0, 1])
def test_open_describes_box_head_and_channels(open_box, hub_sim, i):
    box = open_box(i)
    sb = hub_sim.boxes[i]
    ch, per, acc_per = SHAPES[HEADS[i]]
    d = box.describe()
    assert (d["mac_text"], d["head_mac_text"], d["head_connected"]) == (sb.mac_text, sb.head_mac, True)
    assert (d["eeg_channels"], d["eeg_pkg_len"], d["acc_pkg_len"], d["acc_channels"]) == (ch, per, acc_per, 3)
    assert (d["eeg_rate"], d["acc_rate"], d["eeg_unit"], d["acc_unit"]) == (500.0, 50.0, "uV", "mG")
    assert d["eeg_phys_max"] == (13021.0 if HEADS[i] == "101" else 10417.0)
    assert d["position"] == {"hub_name": HUB, "slot": i + 1, "mac": sb.mac}
    # Opening by text reaches the same box as opening by number.
    assert box.mac == krosdk.parse_mac(sb.mac_text)


@pytest.mark.parametrize("i", [0, 1])
def test_blocks_carry_exactly_the_simulated_signal(open_box, i):
    box = open_box(i)
    ch, per, acc_per = SHAPES[HEADS[i]]
    box.start()
    got = list(box.blocks(1.0))
    box.stop()
    assert got and got[0].notify_id == 0
    assert [b.notify_id for b in got] == list(range(len(got)))
    for b in got:
        assert not b.filled
        np.testing.assert_array_equal(b.raw_eeg, expected_eeg(b.pkg_id, per, ch))
        np.testing.assert_array_equal(b.raw_acc, expected_acc(b.pkg_id, acc_per, 3))
    # Physical units: the EDF map of -32768..32767 onto the head's range.
    b = got[0]
    lo, hi = box.eeg_phys_min, box.eeg_phys_max
    np.testing.assert_allclose(b.eeg, lo + (b.raw_eeg + 32768) * (hi - lo) / 65535)
    np.testing.assert_allclose(b.acc, -4000 + (b.raw_acc + 8192) * 8000 / 16383)


def _wait_blocks(box, pred, timeout=8.0):
    seen = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        b = box.read(timeout=2.0)
        seen.append(b)
        if pred(seen):
            return seen
    raise AssertionError(f"condition not met after {len(seen)} blocks")


def test_a_gap_is_filled_reported_and_annotated(open_box, hub_sim):
    box = open_box(0)
    rec_blocks = []
    box.start()
    rec_blocks += _wait_blocks(box, lambda s: len(s) >= 10)
    hub_sim.command("gap 0 3")
    rec_blocks += _wait_blocks(box, lambda s: sum(b.filled for b in s) >= 3 and not s[-1].filled)
    rec_blocks += _wait_blocks(box, lambda s: len(s) >= 5)
    box.stop()
    filled = [b for b in rec_blocks if b.filled]
    assert len(filled) == 3
    assert all(not b.raw_eeg.any() and not b.raw_acc.any() for b in filled)
    assert [b.notify_id for b in rec_blocks] == list(range(len(rec_blocks)))  # gapless numbering
    after = rec_blocks[rec_blocks.index(filled[-1]) + 1]
    assert after.pkg_id == filled[-1].pkg_id + 1
    np.testing.assert_array_equal(after.raw_eeg, expected_eeg(after.pkg_id, 10, 4))
    loss = box.wait_event(krosdk.PacketLoss, 5.0)
    assert loss is not None and loss.lost == 3 and loss.last_notify_id == filled[0].notify_id - 1
    rep = box.packet_loss_report()
    assert rep["allLost"] == 3

    rec = krosdk.Recording(500.0, 50.0, 10, 1, "uV", "mG", blocks=rec_blocks)
    raw = rec.to_mne()
    gaps = [(a["onset"], a["duration"]) for a in raw.annotations if a["description"].startswith("BAD_gap")]
    first = filled[0].notify_id
    assert gaps == [pytest.approx((first * 0.02, 0.06))]
    assert raw.annotations[0]["description"] == "BAD_gap lost 3 packets"


def test_triggers_arrive_on_the_application_clock(open_box, hub_sim):
    box = open_box(1, clock="monotonic")
    box.start()
    box.read(timeout=5.0)
    sent_at = time.monotonic() * 1000
    hub_sim.command("trigger 1 2 77")
    ev = box.wait_event(krosdk.Trigger, 5.0)
    box.stop()
    assert ev is not None and (ev.type, ev.value) == (2, 77)
    # Stamped on time.monotonic(), close to when it was sent (the stamps are per block).
    assert abs(ev.time_ms - sent_at) < 500
    assert ev.time_ms >= box.acq_start_time


def test_a_dropped_box_connection_is_reported_and_restored(open_box, hub_sim):
    box = open_box(2)
    box.start()
    box.read(timeout=5.0)
    hub_sim.command("drop-conn 2")
    lost = box.wait_event(krosdk.BoxConnection, 10.0, where=lambda e: not e.connected)
    back = box.wait_event(krosdk.BoxConnection, 15.0, where=lambda e: e.connected)
    assert lost is not None and back is not None
    assert box.box_connected


def test_reports_are_dicts_after_a_recording(open_box):
    box = open_box(0)
    assert box.sample_rate_report() is None and box.packet_loss_report() is None
    box.start()
    box.read(timeout=5.0)
    assert box.sample_rate_report() is None  # the first recording has not ended
    rec = box.record(2.5, start=False)
    sr = box.sample_rate_report()
    assert sr == rec.sample_rate_report
    assert isinstance(sr["detail"], list) and sr["detail"][0]["startNotifyId"] == 0
    assert box.packet_loss_report()["allLost"] == 0


def test_mne_export_has_channels_rate_duration_and_annotations(open_box, hub_sim):
    box = open_box(1)
    box.start()
    threading.Timer(1.0, hub_sim.command, args=("trigger 1 1 9",)).start()
    rec = box.record(2.0, start=False)
    raw = rec.to_mne()
    n_blocks = rec.blocks[-1].notify_id - rec.blocks[0].notify_id + 1
    assert raw.ch_names == ["EEG1", "EEG2", "ACC_X", "ACC_Y", "ACC_Z"]
    assert raw.get_channel_types() == ["eeg", "eeg", "misc", "misc", "misc"]
    assert raw.info["sfreq"] == 500.0
    assert raw.n_times == n_blocks * 50
    np.testing.assert_allclose(raw.get_data(picks=[0])[0, :50], rec.blocks[0].eeg[:, 0] * 1e-6)
    trig = [a for a in raw.annotations if a["description"] == "trigger 1/9"]
    assert len(trig) == 1
    assert 0 < trig[0]["onset"] < raw.times[-1]
    acc = rec.to_mne_acc()
    assert acc.info["sfreq"] == 50.0 and acc.n_times == n_blocks * 5
    np.testing.assert_allclose(acc.get_data()[:, 0], rec.blocks[0].acc[0] / 1000.0)


def _wait_received(box, count, timeout=10.0):
    """Lets the reader stall until the worker has handed over `count` blocks."""
    end = time.monotonic() + timeout
    while box.blocks_received < count and time.monotonic() < end:
        time.sleep(0.05)
    assert box.blocks_received >= count


def test_a_stalled_reader_loses_nothing_silently(open_box):
    box = open_box(0, max_blocks=5)
    box.start()
    _wait_received(box, 40)  # the reader stalls: 5 of them fit
    kept = [box.read_nowait() for _ in range(5)]
    box.stop()
    time.sleep(0.5)
    while box.read_nowait() is not None:
        pass
    box.close()  # reports a pending overflow run
    ov = [e for e in box.events() if isinstance(e, krosdk.Overflow)]
    assert box.dropped_blocks > 30
    assert sum(e.dropped for e in ov) == box.dropped_blocks
    assert ov[0].first_notify_id == kept[-1].notify_id + 1
    assert box.blocks_received >= box.dropped_blocks + 5


def test_closing_with_blocks_queued_keeps_them_readable(open_box):
    box = open_box(0)
    box.start()
    _wait_received(box, 20)
    box.close()
    queued = box.queued
    assert queued > 10
    got = [box.read(timeout=0.5) for _ in range(queued)]
    assert [b.notify_id for b in got] == list(range(queued))
    with pytest.raises(krosdk.HandleClosed):
        box.read(timeout=0.5)
    for use in (lambda: box.start(), lambda: box.name, lambda: box.eeg_rate, lambda: box.sample_rate_report()):
        with pytest.raises(krosdk.HandleClosed):
            use()
    box.close()  # twice is fine


def test_closing_frees_the_worker_thread_state(open_box):
    # The data callback keeps an interpreter thread state for its worker
    # thread; closing the handle frees it once the worker has ended, and
    # handles opened afterwards still deliver.
    for _ in range(2):
        box = open_box(1)
        box.start()
        box.read(timeout=5.0)
        state = box._state
        assert len(state.kept_states) == 1
        box.close()
        assert state.kept_states == []
        deadline = time.monotonic() + 5.0
        while _dispatch.release_thread_states(state) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert _dispatch.release_thread_states(state) == 0


def test_ctrl_c_during_read_is_interrupted(open_box):
    box = open_box(0)
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    with pytest.raises(krosdk.Interrupted):
        box.read(timeout=None)  # not started: nothing comes
    timer.join()


def test_a_box_that_vanishes_mid_read_is_box_lost(open_box, hub_sim):
    box = open_box(3)
    box.start()
    box.read(timeout=5.0)
    hub_sim.command("unplug 3")
    try:
        with pytest.raises(krosdk.BoxLost):
            for _ in range(1000):
                box.read(timeout=3.0)
    finally:
        hub_sim.command("plug 3")


def test_event_handlers_run_on_a_python_thread(open_box, hub_sim):
    box = open_box(1)
    seen = []
    done = threading.Event()

    def handler(ev):
        seen.append((ev, threading.current_thread().name))
        done.set()

    box.on(krosdk.Trigger, handler)
    box.start()
    box.read(timeout=5.0)
    hub_sim.command("trigger 1 3 4")
    assert done.wait(5.0)
    box.stop()
    ev, thread = seen[0]
    assert (ev.type, ev.value) == (3, 4) and thread.startswith("krosdk-events-")


def test_sdk_log_lines_reach_python_logging(open_box):
    import logging

    got = []
    arrived = threading.Event()

    class Catch(logging.Handler):
        def emit(self, record):
            got.append((record.name, record.getMessage(), threading.current_thread().name))
            arrived.set()

    h = Catch()
    logger = logging.getLogger("krosdk")
    old = logger.level
    logger.setLevel(logging.INFO)
    logger.addHandler(h)
    try:
        open_box(0)  # opening logs the new connection
        assert arrived.wait(5.0)
        deadline = time.monotonic() + 5.0
        while not any(") kro_sdk_connect: kro_sdk_connect " in t for _, t, _ in got) and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        logger.removeHandler(h)
        logger.setLevel(old)
    assert all(name == "krosdk" and thread == "krosdk-log" for name, _, thread in got)
    # Every line has the log's prefix, the connect trace line too, which
    # follows the print function: nothing goes to standard output.
    assert all(text.startswith("(") for _, text, _ in got)
    assert any(text.startswith("(") and ") kro_sdk_connect: kro_sdk_connect " in text for _, text, _ in got)


# ---- partial recordings: nothing collected is thrown away ----
def _assert_partial(err, min_blocks):
    rec = err.recording
    assert isinstance(rec, krosdk.Recording) and len(rec.blocks) >= min_blocks
    assert [b.notify_id for b in rec.blocks] == list(range(len(rec.blocks)))
    return rec


def test_ctrl_c_during_record_keeps_the_partial_recording(open_box, hub_sim):
    box = open_box(1)
    threading.Timer(2.0, hub_sim.command, args=("trigger 1 5 6",)).start()
    timer = threading.Timer(3.0, _thread.interrupt_main)  # the start pauses 1 s: about 2 s of data
    timer.start()
    with pytest.raises(krosdk.Interrupted) as info:
        box.record(30)
    timer.join()
    rec = _assert_partial(info.value, 10)
    assert [(t.type, t.value) for t in rec.triggers] == [(5, 6)]
    assert any(isinstance(e, krosdk.Trigger) for e in rec.events)
    assert rec.to_mne().n_times == len(rec.blocks) * 50
    assert rec.sample_rate_report["detail"][0]["startNotifyId"] == 0  # stopped, reports final


def test_a_lost_box_during_record_keeps_the_partial_recording(open_box, hub_sim):
    box = open_box(3)
    threading.Timer(2.0, hub_sim.command, args=("unplug 3",)).start()
    try:
        with pytest.raises(krosdk.BoxLost) as info:
            box.record(30, timeout=3.0)
    finally:
        hub_sim.command("plug 3")
    _assert_partial(info.value, 10)


def test_a_read_time_out_during_record_keeps_the_partial_recording(open_box, hub_sim):
    box = open_box(2)
    threading.Timer(3.0, hub_sim.command, args=("silent 2",)).start()  # after about 2 s of data
    try:
        with pytest.raises(krosdk.ReadTimeout) as info:
            box.record(30, timeout=1.5)
    finally:
        hub_sim.command("resume 2")
    assert not isinstance(info.value, krosdk.BoxLost)
    _assert_partial(info.value, 10)


# ---- opening, starting and reading ----
def test_a_box_open_twice_is_busy_and_free_again_after_close(hub_sim):
    mac = hub_sim.boxes[0].mac
    box = krosdk.open(mac, clock="monotonic")
    try:
        # open() returned once the box reported its head: no waiting needed to trust the state.
        assert box.ready and box.head_connected and box.eeg_channels == 4
        with pytest.raises(krosdk.BoxBusy) as info:
            krosdk.open(mac)
        assert isinstance(info.value, krosdk.BoxNotFound) and hub_sim.boxes[0].mac_text in str(info.value)
    finally:
        box.close()
    krosdk.open(mac).close()


def test_a_box_another_program_holds_is_busy_with_its_process_id(hub_sim):
    box = hub_sim.boxes[1]
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, time, krosdk\n"
         "b = krosdk.open(int(sys.argv[1]))\n"
         "print('held', flush=True)\n"
         "time.sleep(60)\n", str(box.mac)],
        stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        with pytest.raises(krosdk.BoxBusy) as info:
            krosdk.open(box.mac)
        assert f"busy: held by another program (pid {holder.pid})" in str(info.value)
        assert box.mac_text in str(info.value)
    finally:
        holder.kill()
        holder.wait()
    # The holder's end frees the box at once, however it ended.
    krosdk.open(box.mac).close()


def test_start_all_starts_boxes_in_parallel_and_names_a_refusal(hub_sim):
    boxes = [krosdk.open(hub_sim.boxes[i].mac, clock="monotonic") for i in range(3)]
    try:
        # Every start waits until all three are inside start(): only parallel starts get through.
        together = threading.Barrier(3, timeout=30.0)
        for b in boxes:
            def start(real=b.start):
                together.wait()
                real()
            b.start = start
        krosdk.start_all(boxes)
        for b in boxes:
            del b.start
        firsts = [b.read(timeout=5.0) for b in boxes]
        assert all(f.notify_id == 0 for f in firsts)
        for b in boxes:
            b.stop()
        hub_sim.command("head 1 off")
        assert boxes[1].wait_event(krosdk.HeadConnection, 10.0, where=lambda e: not e.connected)
        with pytest.raises(krosdk.CommandError) as info:
            krosdk.start_all(boxes)
        text = str(info.value)
        assert "1 of 3" in text and hub_sim.boxes[1].mac_text in text
        assert boxes[0].read(timeout=5.0) and boxes[2].read(timeout=5.0)  # the others started
    finally:
        hub_sim.command("head 1 on")
        for b in boxes:
            b.close()


def test_blocks_without_seconds_run_until_stop_or_close(open_box):
    box = open_box(0)
    box.start()
    got = []
    for b in box.blocks():
        got.append(b)
        if len(got) == 20:
            box.stop()
    assert len(got) >= 20 and [b.notify_id for b in got] == list(range(len(got)))
    box.start()
    threading.Timer(1.0, box.close).start()
    n = sum(1 for _ in box.blocks())
    assert n > 0 and box.closed
