"""Triggers on the right sample: the box raises triggers at known sample indexes while it repeats a few
packets; the trigger callback, the to_mne() annotation and the sample under it agree with the moment the
trigger happened, within 2 samples, for both packet shapes, on the hub and on a pseudo-terminal box."""
from __future__ import annotations

import datetime as dt
import threading
import time

import numpy as np
import pytest

import krosdk
from krosdk.timeline import fit_stamp_line

RATE = 500.0
TOLERANCE_SAMPLES = 2
INV31 = pow(31, -1, 65536)  # the ramp's channel 0 is (sample index * 31) mod 65536


def _sample_index(raw_count: int) -> int:
    """Acquisition sample index encoded in channel 0 of the simulator's ramp (below 65536 samples)."""
    return ((int(raw_count) + 32768) * INV31) % 65536


def _record(box, sim, i: int, seconds: float, samples, dups: int):
    """Records from box i while the simulator raises triggers at `samples` and repeats `dups` packets."""
    start_line = len(sim.lines)
    failures = []

    def steer():
        try:
            if sim.wait_line(lambda s: s == f"box{i} streaming", 10, start_line) is None:
                raise RuntimeError("the box did not start streaming")
            for k, j in enumerate(samples):
                sim.command(f"trigger {i} 1 {k + 1} sample {j}")
            for _ in range(dups):
                time.sleep(0.4)
                sim.command(f"dup {i} 1")
        except Exception as e:  # reported on the test's thread
            failures.append(e)

    t = threading.Thread(target=steer)
    t.start()
    rec = box.record(seconds=seconds)
    t.join()
    assert not failures, failures
    return rec


def _check_alignment(rec: krosdk.Recording, samples, dups: int) -> None:
    n = rec.eeg_pkg_len
    first = rec.blocks[0]
    s0 = first.pkg_id * n  # acquisition sample index of the recording's sample 0
    assert len(rec.repeated_ids) >= 1 if dups else True
    assert all(not b.repeated for b in rec.blocks)
    # Every sample sits at its place: repeats take none.
    raw = rec._assemble(lambda b: b.raw_eeg, n)
    line, _ = rec._timeline()
    for pos, b in enumerate(line):
        if b is not None and not b.filled:
            assert _sample_index(raw[pos * n, 0]) == (b.pkg_id * n) % 65536, (pos, b)

    fit = rec.stamp_line()
    sample_ms = fit.sample_ms(n)
    by_value = {t.value: t for t in rec.triggers}
    assert sorted(by_value) == list(range(1, len(samples) + 1)), rec.triggers
    # The trigger callback: at its sample's time as the block the library
    # carried it through tells it, and off the fitted sample clock by no more
    # than that block's own arrival jitter.
    by_nid = {b.notify_id: (p, b) for p, b in enumerate(line) if b is not None}
    for k, j in enumerate(samples):
        t = by_value[k + 1]
        nid = t.block_id
        while nid in rec.repeated_ids:
            nid -= 1
        pos, anchor = by_nid[nid]
        from_anchor = anchor.time_stamp + (j - anchor.pkg_id * n) * 1000.0 / RATE
        assert abs(t.time_ms - from_anchor) <= TOLERANCE_SAMPLES * 1000.0 / RATE, (k, t, from_anchor)
        anchor_jitter = abs(anchor.time_stamp - fit.at(pos))
        got = (t.time_ms - fit.t0_ms) / sample_ms + s0
        assert abs(got - j) <= TOLERANCE_SAMPLES + anchor_jitter / sample_ms, (k, got, j, anchor_jitter)

    # to_mne(): the annotation's sample holds the sample taken at that moment.
    mne_raw = rec.to_mne(acc="none")
    scale = first._eeg_scale
    data_uv = mne_raw.get_data(picks=[0])[0] * 1e6
    ann = {a["description"]: a["onset"] for a in mne_raw.annotations if a["description"].startswith("trigger")}
    for k, j in enumerate(samples):
        onset = ann[f"trigger 1/{k + 1}"]
        idx = int(round(onset * RATE))
        count = int(round((data_uv[idx] - scale.offset) / scale.gain))
        assert abs(_sample_index(count) - j) <= TOLERANCE_SAMPLES, (k, idx, _sample_index(count), j)
        assert abs(idx + s0 - j) <= TOLERANCE_SAMPLES, (k, idx + s0, j)

    # A wall-clock recording's measurement date is the fitted start, in UTC.
    if rec.clock == "wall":
        meas = mne_raw.info["meas_date"]
        assert meas.tzinfo is not None and meas.utcoffset() == dt.timedelta(0)
        assert abs(meas.timestamp() * 1000.0 - fit.t0_ms) < 1.0


def _triggers_for(rec_seconds: float):
    # Odd places inside packets, from about 1 s after the stream starts.
    return [int(RATE * (1.0 + 0.7 * k)) + 3 * k + 1 for k in range(int((rec_seconds - 1.8) / 0.7))]


@pytest.mark.parametrize("i", [0, 1], ids=["head102-10-samples", "head101-50-samples"])
def test_hub_triggers_land_on_their_samples_with_repeats(open_box, hub_sim, i):
    box = open_box(i, clock="wall")
    samples = _triggers_for(4.0)
    rec = _record(box, hub_sim, i, 4.0, samples, dups=2)
    _check_alignment(rec, samples, dups=2)


@pytest.mark.parametrize("i", [0, 1], ids=["head102-10-samples", "head101-50-samples"])
def test_pty_triggers_land_on_their_samples_with_repeats(pty_sim, i):
    krosdk.boxes(local=True, wait=10)
    with krosdk.open(pty_sim.boxes[i].mac_text, clock="monotonic") as box:
        deadline = time.monotonic() + 10
        while not box.head_connected and time.monotonic() < deadline:
            time.sleep(0.05)
        samples = _triggers_for(3.5)
        rec = _record(box, pty_sim, i, 3.5, samples, dups=1)
    _check_alignment(rec, samples, dups=1)


def test_a_trigger_outside_the_recording_is_not_annotated_and_says_so(caplog):
    # Blocks of 10 samples every 20 ms from t = 1000 ms; triggers before, inside and after.
    scale = krosdk.Scale(1.0, 0.0, "uV")
    blocks = [krosdk.Block(1000 + 20 * k, k, k, False, np.zeros((10, 1), np.int32), np.zeros((0, 3), np.int32),
                           scale, scale) for k in range(50)]
    rec = krosdk.Recording(RATE, 50.0, 10, 1, "uV", "mG", blocks=blocks, clock="monotonic")
    rec.triggers = [krosdk.Trigger(0.0, t, 1, v) for v, t in ((1, 900), (2, 1234), (3, 5000))]
    with caplog.at_level("WARNING", logger="krosdk"):
        raw = rec.to_mne(acc="none")
    onsets = {a["description"]: a["onset"] for a in raw.annotations}
    assert list(onsets) == ["trigger 1/2"] and onsets["trigger 1/2"] == pytest.approx(0.234)
    assert sum("outside the recording" in r.getMessage() for r in caplog.records) == 2
    assert raw.info["meas_date"] is None


@pytest.mark.parametrize("case, late, jitter, ppm", [
    ("on time", {}, 0, 0),
    ("first block a packet late", {0: 20}, 0, 0),
    ("one late block in the middle", {30: 60}, 0, 0),
    ("jitter", {}, 3, 0),
    ("sample clock 500 ppm fast", {}, 1, 500),
])
def test_the_stamp_line_finds_sample_zero(case, late, jitter, ppm):
    rng = np.random.default_rng(3)
    pos = np.arange(300)
    exact = 5000.0 + pos * 20.0 / (1 + ppm * 1e-6)
    stamps = np.round(exact) + rng.integers(0, jitter + 1, pos.size)
    for p, ms in late.items():
        stamps[p] += ms
    fit = fit_stamp_line(pos, stamps, 20.0)
    assert abs(fit.t0_ms - 5000.0) <= 1.0 + jitter / 2, case
    assert abs(fit.block_ms - 20.0 / (1 + ppm * 1e-6)) < 0.002, case
