"""EDF+ export (krosdk.edf.write_edf): simulator recordings and synthetic raws written, then read back
with MNE's EDF reader and with the tests' own byte reader."""
from __future__ import annotations

import datetime as dt
import runpy
import sys
import threading
import time
from pathlib import Path

import mne
import numpy as np
import pytest

import edf_file
import krosdk
from conftest import HUB
from krosdk.edf import write_edf

UNIT = {"uV": 1e-6, "g": 1.0, "": 1.0}  # written unit -> MNE's value per unit


def _read_back(path):
    # The writer labels channels "<type> <name>": MNE gives back the names and the types.
    return mne.io.read_raw_edf(str(path), preload=True, infer_types=True, verbose="error")


def _assert_same_signal(raw, path, back):
    """Names, rate, length and every sample within one digital step of the written range."""
    f = edf_file.read(path)
    assert back.ch_names == raw.ch_names
    assert back.get_channel_types() == raw.get_channel_types()
    assert back.info["sfreq"] == raw.info["sfreq"]
    assert back.n_times == raw.n_times
    for i, name in enumerate(raw.ch_names):
        unit = UNIT[f.signal(name)["dimension"]]
        step = f.step(name) * unit
        err = np.abs(back.get_data(picks=[i])[0] - raw.get_data(picks=[i])[0])
        assert err.max() <= step, (name, err.max(), step)


def _annotations(a):
    return [(pytest.approx(o, abs=1e-6), pytest.approx(d, abs=1e-6), t)
            for o, d, t in sorted(zip(a.onset, a.duration, a.description), key=lambda x: (x[0], x[2]))]


def _raw(data, rate=500.0, names=None, types="eeg", annotations=(), meas_date=None):
    data = np.atleast_2d(np.asarray(data, dtype=float))
    names = names or [f"EEG{i + 1}" for i in range(data.shape[0])]
    raw = mne.io.RawArray(data, mne.create_info(names, rate, types), verbose="error")
    if meas_date is not None:
        raw.set_meas_date(meas_date)
    if annotations:
        o, d, t = zip(*annotations)
        raw.set_annotations(mne.Annotations(o, d, t))
    return raw


# ---- recordings from the simulator ----
@pytest.fixture(scope="module")
def sim_recording(hub_sim):
    """Two seconds of box 1 (head 101: two EEG channels) with a trigger and a three-packet gap."""
    box = krosdk.open(hub_sim.boxes[1].mac, clock="monotonic")
    try:
        deadline = time.monotonic() + 10
        while not (box.box_connected and box.head_connected) and time.monotonic() < deadline:
            time.sleep(0.05)
        box.start()
        box.read(timeout=5.0)
        threading.Timer(0.5, hub_sim.command, args=("trigger 1 1 9",)).start()
        threading.Timer(0.8, hub_sim.command, args=("gap 1 3",)).start()
        return box.record(2.0, start=False)
    finally:
        box.close()


@pytest.mark.parametrize("acc", ["interpolate", "separate"])
def test_a_simulator_recording_reads_back_with_mne(sim_recording, tmp_path, acc):
    rec = sim_recording
    raw = rec.to_mne(acc=acc)
    descriptions = list(raw.annotations.description)
    assert "trigger 1/9" in descriptions and "BAD_gap lost 3 packets" in descriptions
    path = tmp_path / "rec.edf"
    others = [rec.to_mne_acc()] if acc == "separate" else []
    write_edf(raw, path, others=others)
    back = _read_back(path)
    if acc == "separate":
        # MNE resamples channels of another rate on reading: the EEG is compared through MNE,
        # the accelerometer at its own rate through the bytes.
        back.pick(raw.ch_names)
    _assert_same_signal(raw, path, back)
    assert _annotations(back.annotations) == _annotations(raw.annotations)
    f = edf_file.read(path)
    assert [s["dimension"] for s in f.signals] == ["uV", "uV"] + ["g"] * 3 + [""]
    if acc == "separate":
        a = rec.to_mne_acc()
        assert [int(f.signal(n)["samples"]) for n in a.ch_names] == [int(float(f.header["duration"]) * 50)] * 3
        for i, n in enumerate(a.ch_names):
            np.testing.assert_allclose(f.physical(n), a.get_data(picks=[i])[0], rtol=0, atol=f.step(n))


def test_the_recording_header_is_continuous_edf_plus(sim_recording, tmp_path):
    raw = sim_recording.to_mne()
    raw.set_meas_date(dt.datetime(2026, 12, 13, 20, 1, 2, 750000, tzinfo=dt.timezone.utc))
    write_edf(raw, tmp_path / "h.edf")
    f = edf_file.read(tmp_path / "h.edf")
    h = f.header
    assert h["version"] == "0       "
    assert h["patient"].split() == ["X", "X", "X", "X"]
    assert h["recording"].split()[:2] == ["Startdate", "13-DEC-2026"] and len(h["recording"].split()) == 5
    assert (h["startdate"], h["starttime"], h["reserved"].rstrip()) == ("13.12.26", "20.01.02", "EDF+C")
    duration = float(h["duration"])
    assert int(h["n_records"]) * duration == pytest.approx(raw.n_times / 500.0)
    assert [s["label"] for s in f.signals] == ["EEG EEG1", "EEG EEG2", "MISC ACC_X", "MISC ACC_Y", "MISC ACC_Z",
                                               "EDF Annotations"]
    eeg, acc = f.signals[:2], f.signals[2:5]
    assert all(s["transducer"] == "electrode" and s["dimension"] == "uV" for s in eeg)
    assert all(s["transducer"] == "accelerometer" and s["dimension"] == "g" for s in acc)
    # The device's ranges (head 101): the file holds the device's counts.
    for s in eeg:
        assert (s["phys_min"], s["phys_max"], s["dig_min"], s["dig_max"]) == ("-13021", "13021", "-32768", "32767")
    for s in acc:
        assert (s["phys_min"], s["phys_max"], s["dig_min"], s["dig_max"]) == ("-4", "4", "-8192", "8191")
    rec = sim_recording
    assert len(rec.blocks) == rec.blocks[-1].notify_id - rec.blocks[0].notify_id + 1  # no block missing
    counts = np.concatenate([b.raw_eeg for b in rec.blocks])
    real = np.concatenate([np.full(b.raw_eeg.shape[0], not b.filled) for b in rec.blocks])
    for c, s in enumerate(eeg):
        np.testing.assert_array_equal(f.digital(s["label"])[:counts.shape[0]][real], counts[real, c])
    assert [int(s["samples"]) for s in eeg + acc] == [round(500 * duration)] * 5
    # The written range encloses the data.
    for i, s in enumerate(eeg):
        v = raw.get_data(picks=[i])[0] * 1e6
        assert float(s["phys_min"]) <= v.min() and v.max() <= float(s["phys_max"])
    back = _read_back(tmp_path / "h.edf")
    assert back.info["meas_date"] == dt.datetime(2026, 12, 13, 20, 1, 2, tzinfo=dt.timezone.utc)


# ---- synthetic raws: the cases a recording rarely shows ----
RNG = np.random.default_rng(7)
NOISE = RNG.normal(scale=40e-6, size=(2, 1000))

CASES = {
    # name: (data, channel names, annotations)
    "labels over 16 characters": (NOISE, ["Fp1-referenced-to-left-ear", "Fp1-referenced-to-right-ear"], []),
    "a flat zero channel": (np.vstack([NOISE[0], np.zeros(1000)]), None, []),
    "a flat nonzero channel": (np.vstack([np.full(1000, -12.5e-6), NOISE[1]]), None, []),
    "a flat channel of a large value": (np.full((1, 1000), 0.0123456789), None, []),
    "no annotations": (NOISE, None, []),
    "annotations beyond one record's space": (
        NOISE, None, [(i * 0.0013, 0.004 * (i % 3), f"stimulus {i} " + "x" * (i % 40)) for i in range(700)]),
    "annotations with separators and non-ASCII text": (
        NOISE, None, [(0.25, 0.0, "a\x14b\x15c"), (1.0, 0.5, "Zählung µV"), (1.998, 0.002, "BAD_end")]),
    "tiny values": (RNG.normal(scale=1e-9, size=(1, 1000)), None, []),
}


@pytest.mark.parametrize("case", list(CASES))
def test_synthetic_raws_read_back(tmp_path, case):
    data, names, ann = CASES[case]
    raw = _raw(data, names=names, annotations=ann)
    path = tmp_path / "s.edf"
    write_edf(raw, path)
    f = edf_file.read(path)
    labels = [s["label"] for s in f.signals[:-1]]
    assert all(len(x) <= 16 for x in labels) and len(set(labels)) == len(labels)
    for s in f.signals:
        assert float(s["phys_min"]) < float(s["phys_max"]), s
    assert all(x.startswith("EEG ") for x in labels)
    back = _read_back(path)
    assert back.ch_names == [x[len("EEG "):] for x in labels]
    assert back.info["sfreq"] == 500.0 and back.n_times == raw.n_times
    for i in range(len(raw.ch_names)):
        step = f.step(labels[i]) * 1e-6
        err = np.abs(back.get_data(picks=[i])[0] - raw.get_data(picks=[i])[0])
        assert err.max() <= step, (labels[i], err.max(), step)
    want = [(o, d, t.replace("\x14", " ").replace("\x15", " ")) for o, d, t in ann]
    assert _annotations(back.annotations) == _annotations(mne.Annotations(*zip(*want)) if want else raw.annotations)


def test_long_labels_are_cut_and_kept_distinct(tmp_path):
    raw = _raw(NOISE, names=["Fp1-referenced-to-left-ear", "Fp1-referenced-to-right-ear"])
    write_edf(raw, tmp_path / "l.edf")
    labels = [s["label"] for s in edf_file.read(tmp_path / "l.edf").signals]
    assert labels == ["EEG Fp1-referenc", "EEG Fp1-refere~1", "EDF Annotations"]


def test_a_flat_channel_is_exact(tmp_path):
    raw = _raw(np.vstack([np.zeros(1000), np.full(1000, -12.5e-6), np.full(1000, 3e-3)]))
    write_edf(raw, tmp_path / "f.edf")
    f = edf_file.read(tmp_path / "f.edf")
    for i, name in enumerate(raw.ch_names):
        np.testing.assert_allclose(f.physical(name) * 1e-6, raw.get_data(picks=[i])[0], rtol=0, atol=1e-12)


def test_every_record_starts_with_its_time_keeping_entry_and_annotations_are_encoded_exactly(tmp_path):
    ann = [(1.5, 0.06, "BAD_gap lost 3 packets"), (0.1, 0.0, "trigger 1/9")]
    raw = _raw(NOISE, annotations=ann)
    write_edf(raw, tmp_path / "t.edf")
    f = edf_file.read(tmp_path / "t.edf")
    duration = float(f.header["duration"])
    tals = f.tals()
    for k, entries in enumerate(tals):
        onset, dur, texts = entries[0]
        assert onset.startswith("+") and float(onset) == pytest.approx(k * duration) and dur == "" and texts == [""]
    rest = [e for entries in tals for e in entries[1:]]
    assert rest == [("+0.1", "", ["trigger 1/9"]), ("+1.5", "0.06", ["BAD_gap lost 3 packets"])]
    raw_bytes = b"".join(r["EDF Annotations"] for r in f.records)
    assert b"+0.1\x14trigger 1/9\x14\x00" in raw_bytes
    assert b"+1.5\x150.06\x14BAD_gap lost 3 packets\x14\x00" in raw_bytes


def test_annotations_beyond_one_records_space_spread_over_records(tmp_path):
    ann = [(i * 0.0013, 0.0, f"stimulus {i} " + "x" * 30) for i in range(700)]
    raw = _raw(NOISE, annotations=ann)
    write_edf(raw, tmp_path / "m.edf")
    f = edf_file.read(tmp_path / "m.edf")
    space = int(f.signals[-1]["samples"]) * 2
    per_record = [sum(len(t) for t in r["EDF Annotations"].split(b"\x00") if t) for r in f.records]
    assert space < sum(len(a[2]) for a in ann)  # no single record could have held them all
    assert all(n <= space for n in per_record)
    texts = sorted(t[0] for entries in f.tals() for _, _, t in entries[1:])
    assert texts == sorted(a[2] for a in ann)


@pytest.mark.parametrize("rates, n, duration, samples", [
    ((500.0,), 1000, "1", [500]),            # whole seconds
    ((500.0,), 1250, "0.5", [250]),          # 2.5 s: half-second records, no padding
    ((500.0, 50.0), (1000, 100), "1", [500, 50]),
    ((500.0, 50.0), (1250, 125), "0.5", [250, 25]),
    ((512.5,), 2050, "2", [1025]),           # a rate with a fraction
    ((0.5,), 10, "2", [1]),                  # slower than one sample a second
])
def test_record_duration_gives_whole_samples_per_record(tmp_path, rates, n, duration, samples):
    ns = n if isinstance(n, tuple) else (n,)
    raws = [_raw(RNG.normal(scale=1e-5, size=(1, k)), rate=r, names=[f"C{i}"]) for i, (r, k) in
            enumerate(zip(rates, ns))]
    write_edf(raws[0], tmp_path / "d.edf", others=raws[1:])
    f = edf_file.read(tmp_path / "d.edf")
    assert f.header["duration"].strip() == duration
    assert [int(s["samples"]) for s in f.signals[:-1]] == samples
    for r in raws:
        np.testing.assert_allclose(f.physical(r.ch_names[0]) * 1e-6, r.get_data()[0], rtol=0,
                                   atol=f.step(r.ch_names[0]) * 1e-6)
    assert _read_back(tmp_path / "d.edf").info["sfreq"] == max(rates)


def test_a_last_record_that_is_not_full_is_padded_and_marked(tmp_path):
    raw = _raw(NOISE[:, :999])
    write_edf(raw, tmp_path / "p.edf")
    back = _read_back(tmp_path / "p.edf")
    dur = float(edf_file.read(tmp_path / "p.edf").header["duration"])
    assert back.n_times * (1 / 500.0) == pytest.approx(np.ceil(999 / 500.0 / dur) * dur)
    np.testing.assert_allclose(back.get_data()[:, :999], raw.get_data(), rtol=0, atol=1e-7)
    assert _annotations(back.annotations) == _annotations(
        mne.Annotations([999 / 500.0], [back.n_times / 500.0 - 999 / 500.0], ["BAD_padding"]))


def test_a_cropped_raw_counts_annotations_from_its_first_sample(tmp_path):
    raw = _raw(NOISE, annotations=[(1.2, 0.1, "late")],
               meas_date=dt.datetime(2026, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc)).crop(0.5)
    write_edf(raw, tmp_path / "c.edf")
    back = _read_back(tmp_path / "c.edf")
    assert _annotations(back.annotations) == _annotations(mne.Annotations([0.7], [0.1], ["late"]))
    assert back.info["meas_date"] == dt.datetime(2026, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc)


@pytest.mark.parametrize("data, kw, says", [
    (np.array([[0.0, np.nan, 1.0] * 100]), {}, "NaN"),
    (np.full((1, 500), 1e6), {}, "8 characters"),                       # 1e12 uV cannot be written
    (NOISE, {"units": {"eeg": "furlong"}}, "furlong"),
])
def test_what_cannot_be_written_is_refused(tmp_path, data, kw, says):
    with pytest.raises(ValueError, match=says):
        write_edf(_raw(data), tmp_path / "x.edf", **kw)
    assert not (tmp_path / "x.edf").exists()


EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "python" / "record.py"


@pytest.mark.parametrize("acc, rates", [("interpolate", {500.0}), ("separate", {500.0, 50.0})])
def test_the_record_example_writes_edf(hub_sim, tmp_path, monkeypatch, capsys, acc, rates):
    monkeypatch.syspath_prepend(str(EXAMPLE.parent))  # as `python3 record.py` would: its folder's helpers
    example = runpy.run_path(str(EXAMPLE), run_name="record_example")
    out = tmp_path / "rec.edf"
    monkeypatch.setattr(sys, "argv", ["record.py", "--seconds", "0.5", "--hub", HUB, "--wait", "10",
                                      "--out", str(out), "--acc", acc])
    assert example["main"]() == 0, capsys.readouterr().err
    assert not list(tmp_path.glob("*.fif"))
    f = edf_file.read(out)
    assert f.header["reserved"].startswith("EDF+C") and f.header["recording"].startswith("Startdate ")
    assert f.header["startdate"] != "01.01.85"  # the wall-clock start is in the header
    duration = float(f.header["duration"])
    assert {int(s["samples"]) / duration for s in f.signals[:-1]} == rates
    back = _read_back(out)
    assert back.ch_names == [f"EEG{i + 1}" for i in range(4)] + ["ACC_X", "ACC_Y", "ACC_Z"]
    assert back.n_times > 0 and back.info["meas_date"] is not None


@pytest.mark.parametrize("subject, meas_date, patient, startdate, recording_date", [
    (None, None, "X X X X", "01.01.85", "X"),
    ({"his_id": "P 01", "sex": 2, "birthday": (1951, 8, 2), "last_name": "Doe", "first_name": "Jane"},
     dt.datetime(1999, 1, 31, 23, 59, 58, tzinfo=dt.timezone.utc), "P_01 F 02-AUG-1951 Doe_Jane", "31.01.99",
     "31-JAN-1999"),
    ({"his_id": "p2", "sex": 1}, dt.datetime(2085, 3, 4, tzinfo=dt.timezone.utc), "p2 M X X", "04.03.yy",
     "04-MAR-2085"),  # no two-digit year after 2084: the full date stays in the recording field
])
def test_patient_and_start_follow_the_identification_conventions(tmp_path, subject, meas_date, patient, startdate,
                                                                   recording_date):
    raw = _raw(NOISE, meas_date=meas_date)
    if subject is not None:
        raw.info["subject_info"] = subject
    write_edf(raw, tmp_path / "i.edf")
    h = edf_file.read(tmp_path / "i.edf").header
    assert h["patient"].rstrip() == patient
    assert h["startdate"] == startdate
    assert h["recording"].split()[:2] == ["Startdate", recording_date]
