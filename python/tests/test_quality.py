"""The signal check on arrays, blocks and recordings: RMS, line noise, flat and clipping flags."""
from __future__ import annotations

import dataclasses
import math

import numpy as np
import pytest

import krosdk
from krosdk.block import Block, Scale

RATE = 500.0
T = np.arange(int(2 * RATE)) / RATE
CLEAN = 10 * np.sin(2 * np.pi * 10 * T) + 5 * np.sin(2 * np.pi * 6 * T) + \
    np.random.default_rng(7).normal(0.0, 1.5, T.size)
HUM50 = 50 * np.sin(2 * np.pi * 50 * T)
HUM60 = 50 * np.sin(2 * np.pi * 60 * T)

# (name, signal in uV, keyword arguments, flags expected)
CASES = [
    ("clean", CLEAN, {}, []),
    ("clean with a slow drift", CLEAN + 300 * T + 2000, {}, []),
    ("50 Hz hum", CLEAN + HUM50, {}, ["50 Hz"]),
    ("50 Hz hum checked for 60 Hz", CLEAN + HUM50, {"mains": 60}, []),
    ("60 Hz hum", CLEAN + HUM60, {"mains": 60}, ["60 Hz"]),
    ("flat at an offset", np.full(T.size, 37.0), {}, ["flat"]),
    ("clipped", np.clip(CLEAN * 40, -300, 300), {"limits": (-300.0, 300.0)}, ["clipping"]),
    ("within the limits", CLEAN, {"limits": (-300.0, 300.0)}, []),
]


@pytest.mark.parametrize("name,signal,kw,flags", CASES, ids=[c[0] for c in CASES])
def test_flags_of_typical_signals(name, signal, kw, flags):
    (c,) = krosdk.signal_check(signal, rate=RATE, **kw)
    assert c.problems() == flags
    assert c.ok == (not flags)


def test_figures_measure_what_they_name():
    clean, hum = krosdk.signal_check(np.column_stack([CLEAN, CLEAN + HUM50])[-500:], rate=RATE, seconds=None)
    # 10 and 5 uV amplitudes and 1.5 uV of noise: sqrt(50 + 12.5 + 2.25) uV.
    assert clean.rms == pytest.approx(math.sqrt(64.75), rel=0.05)
    assert clean.line_noise < 0.01
    # 50 uV of hum against the 62.5 uV^2 of the rhythms: a ratio of about 20.
    assert hum.line_noise == pytest.approx(1250 / 62.5, rel=0.1)
    assert math.isnan(clean.clipped_fraction)  # no range given
    # Only the newest second counts: a clean second after a hummed one is clean.
    (last,) = krosdk.signal_check(np.concatenate([CLEAN + HUM50, CLEAN]), rate=RATE)
    assert last.ok


def test_gaps_and_short_spans_give_no_false_flags():
    x = CLEAN.copy()
    x[300:420] = np.nan  # a gap shown as a break
    (c,) = krosdk.signal_check(x, rate=RATE)
    assert c.ok and math.isfinite(c.rms)
    (empty,) = krosdk.signal_check(np.full(500, np.nan), rate=RATE)
    assert empty.ok and math.isnan(empty.rms) and math.isnan(empty.line_noise)
    (short,) = krosdk.signal_check(CLEAN[:50], rate=RATE)  # 0.1 s: no spectrum
    assert math.isnan(short.line_noise) and not short.line_noisy


def _blocks(counts: np.ndarray, per: int, filled_at=()):
    scale = Scale.of(-10417.0, 10417.0, -32768, 32767, "uV")
    acc_scale = Scale.of(-4000.0, 4000.0, -8192, 8191, "mG")
    out = []
    for i in range(counts.shape[0] // per):
        raw = counts[i * per:(i + 1) * per].astype(np.int32)
        filled = i in filled_at
        out.append(Block(i * 20, i, i, filled, np.zeros_like(raw) if filled else raw, np.zeros((1, 3), np.int32),
                         scale, acc_scale))
    return out, scale


def test_blocks_and_recordings_skip_filled_blocks_and_clip_on_raw_counts():
    per = 10
    rails = np.isin(np.arange(T.size), np.random.default_rng(3).permutation(T.size)[:60])
    counts = np.column_stack([np.round(CLEAN / (10417.0 / 32767.5)), np.zeros(T.size),
                              np.where(rails, 32767, np.round(CLEAN * 3))]).astype(np.int32)
    blocks, scale = _blocks(counts, per, filled_at={len(CLEAN) // per - 1})  # the newest block stands for a loss
    got = krosdk.signal_check(blocks, rate=RATE)
    # The same as the newest second of real samples, given as an array with the range's ends.
    real = scale.apply(counts[:-per].astype(float))[-500:]
    ends = tuple(scale.apply(np.array([-32768.0, 32767.0])))
    want = krosdk.signal_check(real, rate=RATE, limits=ends)
    np.testing.assert_equal([dataclasses.astuple(c) for c in got], [dataclasses.astuple(c) for c in want])
    assert [c.problems() for c in got] == [[], ["flat"], ["clipping"]]
    assert got[2].clipped_fraction == pytest.approx(np.mean(rails[:-per][-500:]))

    rec = krosdk.Recording(RATE, 50.0, per, 1, "uV", "mG", blocks=blocks, channel_names=["Fp1", "Fp2", "Cz"])
    by_rec = krosdk.signal_check(rec, seconds=None)
    assert [c.channel for c in by_rec] == ["Fp1", "Fp2", "Cz"]
    assert [c.problems() for c in by_rec] == [[], ["flat"], ["clipping"]]


@pytest.mark.parametrize("call,message", [
    (lambda: krosdk.signal_check(CLEAN), "rate"),
    (lambda: krosdk.signal_check(CLEAN, rate=RATE, names=["a", "b"]), "names"),
    (lambda: krosdk.signal_check(CLEAN, rate=RATE, mains=0), "mains"),
    (lambda: krosdk.signal_check(np.zeros((2, 2, 2)), rate=RATE), "shape"),
])
def test_bad_arguments_are_named(call, message):
    with pytest.raises(ValueError, match=message):
        call()
