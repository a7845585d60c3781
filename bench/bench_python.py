#!/usr/bin/env python3
"""CPU time per delivered block: the krosdk Python path against a C callback, same run.

Starts kro-sim with N boxes (head type 102: 50 blocks/s each) behind a hub
on loopback, then in this one process
  1. opens every box through the library with a C data callback
     (bench_c_sink.so) and measures process CPU time per block: the C figure;
  2. opens them again with krosdk, reads every block on one Python thread
     (NumPy arrays, physical units) and measures the same: the Python figure.
The difference is what the Python layer adds per block. The two phases
alternate for --rounds rounds and the lowest figure of each is kept, which
filters out other load on a shared machine. Lost blocks are those that
never reached the reader (overflow or missing notify ids), over all rounds.
Not a test: it binds UDP 54366 and takes a few minutes.

    python bench_python.py --build build [--boxes 8 32] [--seconds 8] [--rounds 3]
"""
from __future__ import annotations

import argparse
import ctypes
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))
sys.path.insert(0, str(HERE.parent / "python" / "tests"))

import krosdk  # noqa: E402
from krosdk import _cdefs, _dispatch, _lib  # noqa: E402
from simulator import Simulator  # noqa: E402


def cpu() -> float:
    # The scheduler's exact count, not the 10 ms ticks of times().
    return time.process_time()


def wait_connected(lib, ptrs, seconds=15.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if all(lib.kro_sdk_get_record_conn_state(p) for p in ptrs):
            return True
        time.sleep(0.05)
    return False


def c_phase(lib, sink, macs, seconds):
    count = sink.kro_bench_sink_count
    count.restype = ctypes.c_longlong
    cb = ctypes.cast(sink.kro_bench_sink, _cdefs.FuncKroDataNotify)
    ptrs = [lib.kro_sdk_connect(m, _dispatch.NULL_TIME) for m in macs]
    assert all(ptrs), "a box could not be opened"
    wait_connected(lib, ptrs)
    for p in ptrs:
        lib.kro_sdk_register_data_notify(p, cb)
    starters = [threading.Thread(target=lib.kro_sdk_start_acq, args=(p,)) for p in ptrs]
    for t in starters:
        t.start()
    for t in starters:
        t.join()
    time.sleep(2.0)  # every box streaming
    n0, c0, w0 = count(), cpu(), time.monotonic()
    time.sleep(seconds)
    n1, c1, w1 = count(), cpu(), time.monotonic()
    for p in ptrs:
        lib.kro_sdk_stop_acq(p)
    time.sleep(0.5)
    for p in ptrs:
        lib.kro_sdk_disconnect(p)
    n = n1 - n0
    return {"blocks": n, "cpu_s": c1 - c0, "wall_s": w1 - w0, "us_per_block": 1e6 * (c1 - c0) / max(1, n)}


def py_phase(macs, seconds):
    boxes = [krosdk.open(m, max_blocks=8192) for m in macs]
    krosdk.start_all(boxes)
    counted = {"n": 0, "samples": 0.0}
    stop = threading.Event()
    last = {id(b): -1 for b in boxes}
    gaps = {"n": 0}

    def reader():
        while not stop.is_set():
            idle = True
            for b in boxes:
                for blk in b.drain():
                    idle = False
                    counted["n"] += 1
                    counted["samples"] += float(blk.eeg[0, 0])  # the physical conversion is part of the path
                    if last[id(b)] >= 0 and blk.notify_id != last[id(b)] + 1:
                        gaps["n"] += blk.notify_id - last[id(b)] - 1
                    last[id(b)] = blk.notify_id
            if idle:
                time.sleep(0.02)  # an application that works in batches

    th = threading.Thread(target=reader)
    th.start()
    time.sleep(2.0)
    n0, c0, w0 = counted["n"], cpu(), time.monotonic()
    time.sleep(seconds)
    n1, c1, w1 = counted["n"], cpu(), time.monotonic()
    stop.set()
    th.join()
    for b in boxes:
        b.stop(wait=0.5)
    dropped = sum(b.dropped_blocks for b in boxes)
    for b in boxes:
        b.close()
    n = n1 - n0
    return {"blocks": n, "cpu_s": c1 - c0, "wall_s": w1 - w0, "us_per_block": 1e6 * (c1 - c0) / max(1, n),
            "dropped": dropped, "missing_ids": gaps["n"]}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--boxes", type=int, nargs="+", default=[8, 32])
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    build = Path(args.build).resolve()
    lib = _lib.load(str(build / "src" / "liblibKroSDK.so"))
    sink = ctypes.CDLL(str(build / "bench" / "bench_c_sink.so"))
    print(f"{'boxes':>5} {'blocks/s':>9} {'C us/block':>11} {'Py us/block':>12} {'Py adds':>8} {'lost':>5}")
    for n in args.boxes:
        hub = f"bench{n}"
        with Simulator(str(build / "sim" / "kro-sim"), hub, ["102"] * n, first_index=16) as sim:
            krosdk.hubs(wait=25, name=hub)
            found = krosdk.boxes(hub=hub, wait=10)
            macs = [b.mac for b in sim.boxes]
            assert len(found) == n, f"found {len(found)} of {n} boxes"
            cs, ps = [], []
            for _ in range(args.rounds):
                cs.append(c_phase(lib, sink, macs, args.seconds))
                ps.append(py_phase(macs, args.seconds))
        c = min(cs, key=lambda r: r["us_per_block"])
        p = min(ps, key=lambda r: r["us_per_block"])
        lost = sum(r["dropped"] + r["missing_ids"] for r in ps)
        print(f"{n:>5} {p['blocks'] / p['wall_s']:>9.0f} {c['us_per_block']:>11.1f} {p['us_per_block']:>12.1f} "
              f"{p['us_per_block'] - c['us_per_block']:>8.1f} {lost:>5}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
