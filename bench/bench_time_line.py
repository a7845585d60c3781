#!/usr/bin/env python3
"""Trigger-to-sample error and first-block stamp error, with 1, 8 and 32 boxes behind simulated hubs.

Each box's clock is set to the PC's wall clock by the library ("AT+sync_time="), and the handles use the
wall clock, so the truth is known: the sample with index J of an acquisition is taken at device time
sample0 + 2 J ms (kro-sim reports sample0 with its "clock I" control line). kro-sim raises triggers at
known sample indexes; the benchmark prints, per set-up, the error of
  - the trigger callback's time against the time its sample was taken (with --ppm 0), and against the
    recording's fitted sample clock (what the exports place it by),
  - the sample of the trigger's to_mne() annotation against the sample taken at its moment,
  - the first block's stamp against the time of its first sample,
  - the fitted time of sample 0 (krosdk.Recording.start_ms()) against the truth,
as p50 / p99 / max of the absolute error in ms (and the signed median). The truth itself carries the
clock setting's error (about a millisecond).

    python3 bench/bench_time_line.py --build build [--boxes 1,8,32] [--seconds 10] [--ppm 0]

The hubs announce on UDP 54366: run it alone, or in a network namespace of its own:
    unshare -n sh -c 'ip link set lo up && exec "$@"' x python3 bench/bench_time_line.py --build build
A long drift run: --boxes 1 --seconds 180 --ppm 500.
"""
from __future__ import annotations

import argparse
import ctypes
import os
import sys
import threading
import time
from typing import Dict, List

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))

RATE = 500.0
SAMPLE_MS = 1000.0 / RATE


def _stats(errors: List[float]) -> str:
    if not errors:
        return "no data"
    a = np.abs(np.asarray(errors, dtype=float))
    return (f"p50 {np.percentile(a, 50):6.2f}  p99 {np.percentile(a, 99):6.2f}  max {a.max():6.2f} ms  "
            f"(signed median {np.median(errors):+.2f}, n={len(errors)})")


def _clock(sim, i: int) -> int:
    start = len(sim.lines)
    sim.proc.stdin.write(f"clock {i}\n")
    sim.proc.stdin.flush()
    line = sim.wait_line(lambda s: s.startswith(f"ok clock {i} ") or s.startswith("error"), 5, start)
    if line is None or not line.startswith("ok"):
        raise RuntimeError(f"clock {i}: {line}")
    return int(line.split()[-1])


def run(krosdk, Simulator, exe: str, boxes: int, seconds: float, ppm: float, first_index: int) -> Dict[str, List[float]]:
    per_hub = 32
    sims = []
    heads = ["102", "101"]
    try:
        for h in range(0, boxes, per_hub):
            n = min(per_hub, boxes - h)
            hub = f"tl-bench-{h // per_hub}"
            extra = ["--hub-ip", f"127.0.0.{2 + h // per_hub}", "--clock-ppm", str(ppm)]
            sims.append((hub, Simulator(exe, hub, [heads[k % 2] for k in range(n)], first_index=first_index + h,
                                        extra=extra)))
        for hub, _ in sims:
            if hub not in krosdk.hubs(wait=25, name=hub):
                raise RuntimeError(f"hub {hub} not heard")
        opened = []
        for hub, sim in sims:
            krosdk.boxes(hub=hub, wait=10)
            for b in sim.boxes:
                opened.append((sim, b.index, krosdk.open(b.mac, clock="wall")))
        for _, _, box in opened:
            deadline = time.monotonic() + 10
            while not (box.box_connected and box.head_connected) and time.monotonic() < deadline:
                time.sleep(0.05)
        # Trigger values are one byte: at most 255 triggers a run.
        samples = [int(RATE * (1.0 + 0.45 * k)) + 3 * k + 1 for k in range(min(255, max(1, int((seconds - 1.5) / 0.45))))]
        recs = [None] * len(opened)

        def one(k: int) -> None:
            sim, i, box = opened[k]
            start = len(sim.lines)

            def steer():
                sim.wait_line(lambda s: s == f"box{i} streaming", 15, start)
                for n, j in enumerate(samples):
                    sim.command(f"trigger {i} 1 {n + 1} sample {j}")
            t = threading.Thread(target=steer)
            t.start()
            recs[k] = box.record(seconds=seconds)
            t.join()

        threads = [threading.Thread(target=one, args=(k,)) for k in range(len(opened))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out: Dict[str, List[float]] = {"trigger": [], "first": [], "fit": [], "trigger_fit": [], "export": []}
        for (sim, i, box), rec in zip(opened, recs):
            sample0 = _clock(sim, i)
            n = rec.eeg_pkg_len
            first = rec.blocks[0]
            out["first"].append(first.time_stamp - (sample0 + first.pkg_id * n * SAMPLE_MS))
            out["fit"].append(rec.start_ms() - (sample0 + first.pkg_id * n * SAMPLE_MS))
            fit = rec.stamp_line()
            s0 = first.pkg_id * n
            for tr in rec.triggers:
                j = samples[tr.value - 1]
                # Against the recording's fitted sample clock (what the exports use) ...
                out["trigger_fit"].append(tr.time_ms - fit.at((j - s0) / n))
                # ... and against the truth, known while the box's clock keeps the PC's pace.
                if ppm == 0:
                    out["trigger"].append(tr.time_ms - (sample0 + j * SAMPLE_MS))
            # Where the export puts each trigger: its sample against the one taken then, in ms.
            raw = rec.to_mne(acc="none")
            for a in raw.annotations:
                if a["description"].startswith("trigger 1/"):
                    j = samples[int(a["description"].split("/")[1]) - 1]
                    out["export"].append((a["onset"] * RATE + s0 - j) * SAMPLE_MS)
            box.close()
        return out
    finally:
        for _, sim in sims:
            sim.stop()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--boxes", default="1,8,32")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--ppm", type=float, default=0.0)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    os.environ.setdefault("KROSDK_LIBRARY", os.path.join(build, "src", "liblibKroSDK.so"))
    exe = os.path.join(build, "sim", "kro-sim")
    import krosdk
    from simulator import Simulator
    print(f"trigger/stamp time line: {a.seconds:g} s per run, box clock {a.ppm:+g} ppm, heads 102 and 101 alternating")
    for k, n in enumerate(int(x) for x in a.boxes.split(",")):
        res = run(krosdk, Simulator, exe, n, a.seconds, a.ppm, 0x40 + 0x40 * k)
        print(f"{n:3d} boxes  trigger callback - sample time: {_stats(res['trigger'])}")
        print(f"           trigger - fitted sample time:    {_stats(res['trigger_fit'])}")
        print(f"           to_mne() annotation - its sample:{_stats(res['export'])}")
        print(f"           first block stamp - its sample:  {_stats(res['first'])}")
        print(f"           fitted sample 0 - truth:         {_stats(res['fit'])}")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
