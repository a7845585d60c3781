#!/usr/bin/env python3
"""Live view with 8 boxes: does it keep up and drop no block?

Starts kro-sim with a hub of N boxes (4-channel heads, 500 Hz in 10-sample
packets: 50 blocks a second each, triggers every 2 s), opens the live view on
all of them for S seconds and reports frames per second, frame times, the
view's CPU share, the deepest queue, the display lag and every block lost
on the way (dropped by the queue or missing from the notify ids). Needs a
display and its own network namespace (the hub announces on UDP 54366):

    unshare -n sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1920x1080x24" \\
        python3 bench/bench_view.py --build build --boxes 8 --seconds 60 --runs 3'
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def one_run(sim_exe: str, boxes: int, seconds: float, index: int) -> dict:
    import krosdk
    from krosdk import live

    hub = f"bench-view-{index}"
    sim = subprocess.Popen([sim_exe, "--hub", hub, "--first-index", str(0x40 + 16 * index), "--signal", "clean",
                            "--trigger-every", "2", *sum((["--box", "102"] for _ in range(boxes)), [])],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    opened = []
    try:
        krosdk.hubs(wait=20, name=hub)
        found = krosdk.boxes(hub=hub, wait=10)
        deadline = time.monotonic() + 10
        while len(found) < boxes and time.monotonic() < deadline:
            time.sleep(0.5)
            found = krosdk.boxes(hub=hub)
        opened = [krosdk.open(b) for b in found[:boxes]]
        lv = live.LiveView(opened)
        cpu0 = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.monotonic()
        lv.ready = lambda v: None
        lv.run(seconds=seconds)
        wall = time.monotonic() - t0
        cpu1 = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
        missing = 0
        for tr in lv.traces:
            missing += sum(b[2] for b in tr.bands if b[3] == "dropped")
        frames = sorted(lv.stats["frame_s"])
        lags = sorted(x for t in lv.stats["lag_ms"] for x in t)
        got = [t.n for t in lv.traces]
        return {
            "boxes": len(opened),
            "fps": lv.stats["fps"],
            "frame_ms_p50": 1000 * frames[len(frames) // 2],
            "frame_ms_p95": 1000 * frames[int(len(frames) * 0.95)],
            "cpu_share": cpu / wall,
            "max_queued": max(lv.stats["max_queued"]),
            "dropped_blocks": sum(lv.stats["dropped_blocks"]),
            "missing_blocks": missing,
            "lag_ms_p95": lags[int(len(lags) * 0.95)] if lags else float("nan"),
            "samples_per_box_s": statistics.mean(got) / lv.stats["seconds"],
        }
    finally:
        for b in opened:
            b.close()
        sim.terminate()
        sim.wait(timeout=10)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--boxes", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ.setdefault("KROSDK_LIBRARY", os.path.join(build, "src", "liblibKroSDK.so"))
    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    results = [one_run(os.path.join(build, "sim", "kro-sim"), args.boxes, args.seconds, i) for i in range(args.runs)]
    for r in results:
        print("  ".join(f"{k}={v:.3g}" if isinstance(v, float) else f"{k}={v}" for k, v in r.items()))
    for k in ("fps", "frame_ms_p50", "frame_ms_p95", "cpu_share", "lag_ms_p95"):
        vals = [r[k] for r in results]
        print(f"{k}: median {statistics.median(vals):.3g} (min {min(vals):.3g}, max {max(vals):.3g})")
    lost = sum(r["dropped_blocks"] + r["missing_blocks"] for r in results)
    print(f"blocks dropped or missing over all runs: {lost}")
    return 0 if lost == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
