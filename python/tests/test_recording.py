"""Recordings built from synthetic blocks: EDF+ export keeps the device's counts, and the plot
example breaks gaps and labels triggers. No simulator needed."""
from __future__ import annotations

import os
import runpy

import mne
import numpy as np
import pytest

import edf_file
import krosdk
from krosdk.edf import write_edf

EEG_RANGE = (-10417.0, 10417.0, -32768, 32767)
ACC_RANGE = (-4000.0, 4000.0, -8192, 8191)
PLOT = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python", "plot.py")


def _recording(n_blocks=40, per=10, ch=4, gap=(), triggers=()):
    """Blocks of random counts over the whole device range (extremes included), a run of
    filled blocks at `gap` (notify ids)."""
    rng = np.random.default_rng(3)
    eeg_scale = krosdk.Scale.of(*EEG_RANGE, "uV")
    acc_scale = krosdk.Scale.of(*ACC_RANGE, "mG")
    blocks = []
    for i in range(n_blocks):
        filled = i in gap
        e = np.zeros((per, ch), np.int32) if filled else rng.integers(-32768, 32768, (per, ch), dtype=np.int32)
        a = np.zeros((1, 3), np.int32) if filled else rng.integers(-8192, 8192, (1, 3), dtype=np.int32)
        if i == 0:
            e[0], e[1], a[0] = -32768, 32767, (-8192, 8191, 0)
        blocks.append(krosdk.Block(1000 + 20 * i, i, i, filled, e, a, eeg_scale, acc_scale))
    trig = [krosdk.Trigger(0.0, 1000 + ms, t, v) for ms, t, v in triggers]
    return krosdk.Recording(500.0, 50.0, per, 1, "uV", "mG", blocks=blocks, triggers=trig,
                            eeg_range=EEG_RANGE, acc_range=ACC_RANGE)


def _counts(rec, pick):
    return np.concatenate([getattr(b, pick) for b in rec.blocks])


def test_edf_export_stores_the_device_counts_with_the_device_ranges(tmp_path):
    rec = _recording(gap=(5, 6))
    path = tmp_path / "r.edf"
    write_edf(rec.to_mne(acc="separate"), path, others=[rec.to_mne_acc()])
    f = edf_file.read(path)
    eeg, acc = _counts(rec, "raw_eeg"), _counts(rec, "raw_acc")
    assert [s["label"] for s in f.signals] == ["EEG EEG1", "EEG EEG2", "EEG EEG3", "EEG EEG4",
                                               "MISC ACC_X", "MISC ACC_Y", "MISC ACC_Z", "EDF Annotations"]
    for c in range(4):
        s = f.signals[c]
        assert (s["phys_min"], s["phys_max"], s["dig_min"], s["dig_max"], s["dimension"]) == \
            ("-10417", "10417", "-32768", "32767", "uV")
        np.testing.assert_array_equal(f.digital(s["label"]), eeg[:, c])  # counts, not a tolerance
    for c in range(3):
        s = f.signals[4 + c]
        assert (s["phys_min"], s["phys_max"], s["dig_min"], s["dig_max"], s["dimension"]) == \
            ("-4", "4", "-8192", "8191", "g")
        np.testing.assert_array_equal(f.digital(s["label"]), acc[:, c])
    back = mne.io.read_raw_edf(str(path), preload=True, infer_types=True, verbose="error")
    assert back.get_channel_types() == ["eeg"] * 4 + ["misc"] * 3
    assert back.ch_names == ["EEG1", "EEG2", "EEG3", "EEG4", "ACC_X", "ACC_Y", "ACC_Z"]


def test_interpolated_accelerometer_and_processed_data_stay_within_their_ranges(tmp_path):
    rec = _recording()
    raw = rec.to_mne()  # accelerometer interpolated onto the EEG rate: on the device's grid after writing
    write_edf(raw, tmp_path / "i.edf")
    f = edf_file.read(tmp_path / "i.edf")
    assert f.signal("ACC_X")["dig_min"] == "-8192"
    np.testing.assert_array_equal(f.digital("EEG1"), _counts(rec, "raw_eeg")[:, 0])
    # Data pushed beyond the device's range cannot use it: scaled to its own range instead, nothing clipped.
    raw.apply_function(lambda x: x * 3, picks=["EEG1"])
    write_edf(raw, tmp_path / "p.edf")
    f = edf_file.read(tmp_path / "p.edf")
    s = f.signal("EEG1")
    v = raw.get_data(picks=["EEG1"])[0] * 1e6
    assert float(s["phys_min"]) <= v.min() and v.max() <= float(s["phys_max"])
    np.testing.assert_allclose(f.physical("EEG1"), v, rtol=0, atol=f.step("EEG1"))
    assert f.signal("EEG2")["phys_max"] == "10417"


def test_the_plot_breaks_gaps_and_labels_them_and_the_triggers(monkeypatch):
    monkeypatch.syspath_prepend(os.path.dirname(PLOT))  # as `python3 plot.py` would: its folder's helpers
    plot = runpy.run_path(PLOT)
    rec = _recording(gap=(10, 11, 12), triggers=[(300, 2, 7)])
    fig = plot["draw"](rec, "test")
    ax = fig.axes[0]
    t, y = ax.lines[0].get_data()
    in_gap = (t >= 10 * 0.02) & (t < 13 * 0.02)
    assert np.isnan(y[in_gap]).all() and not np.isnan(y[~in_gap]).any()
    texts = [x.get_text() for x in ax.texts]
    assert "lost 3 packets" in texts and "2/7" in texts
    assert len(ax.patches) == 1  # the shaded band
