"""Run by test_box_link.py in a network namespace of its own: kro-sim's hub with
one box, opened with krosdk; the box's connection is dropped once, then the box
is unplugged, then plugged in again. Prints one line "RESULT {json}" with the
BoxConnection events seen after each step (seconds after the step, connected)."""
from __future__ import annotations

import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))

from simulator import Simulator, sim_exe  # noqa: E402

import krosdk  # noqa: E402

HUB = "box-link-hub"
WINDOW_S = 10.0  # the events after the unplug are counted over this long
BACK_S = 13.0    # the longest pause before a reopen (8 s) and slack


def main() -> int:
    sim = Simulator(sim_exe(), HUB, ["102"], first_index=0xC0)
    events = []  # (time.monotonic(), connected), appended on the handle's event thread
    lock = threading.Lock()
    try:
        if HUB not in krosdk.hubs(wait=25.0, name=HUB):
            print("RESULT " + json.dumps({"error": "hub not heard"}))
            return 1
        krosdk.boxes(hub=HUB, wait=10.0)
        with krosdk.open(sim.boxes[0].mac) as box:
            def seen(e: krosdk.BoxConnection) -> None:
                with lock:
                    events.append((time.monotonic(), e.connected))

            box.on(krosdk.BoxConnection, seen)
            end = time.monotonic() + 5.0
            while not events and time.monotonic() < end:  # the state reported at open, before anything happens
                time.sleep(0.05)

            def since(t0: float):
                with lock:
                    return [(round(t - t0, 2), c) for t, c in events if t >= t0]

            def wait_for(t0: float, connected: bool, timeout: float) -> None:
                end = time.monotonic() + timeout
                while time.monotonic() < end and not any(c == connected for _, c in since(t0)):
                    time.sleep(0.05)

            t_drop = time.monotonic()
            sim.command("drop-conn 0")
            wait_for(t_drop, True, BACK_S)
            after_drop = since(t_drop)

            t_unplug = time.monotonic()
            sim.command("unplug 0")
            time.sleep(WINDOW_S)
            after_unplug = since(t_unplug)

            t_plug = time.monotonic()
            sim.command("plug 0")
            wait_for(t_plug, True, BACK_S)
            after_plug = since(t_plug)
        print("RESULT " + json.dumps({"drop": after_drop, "unplug": after_unplug, "plug": after_plug}))
        return 0
    finally:
        sim.stop()


if __name__ == "__main__":
    sys.exit(main())
