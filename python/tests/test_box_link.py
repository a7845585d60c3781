"""BoxConnection events mean a real change: a box behind a hub that is unplugged
is lost once, not found and lost again every time its tunnel is reopened and
closed at once; a dropped connection to a box that is there comes back
promptly; a box plugged in again is found again.

Runs in a child process in a network namespace of its own (root), with a hub of
its own, so that it meets neither the session's hub nor another UDP 54366
listener."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

import pytest

CHILD = os.path.join(os.path.dirname(__file__), "box_link_child.py")
FIRST_PAUSE_S = 2.0  # the library's first pause before reopening a port that showed no box


def _in_own_netns():
    """The command prefix that runs a program in a fresh network namespace with loopback up; None when not allowed."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return None
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return None
    return ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "netns"]


def test_an_unplugged_box_is_lost_once_and_found_again_when_plugged():
    prefix = _in_own_netns()
    if prefix is None:
        pytest.skip("needs a network namespace of its own (root)")
    run = subprocess.run(prefix + [sys.executable, CHILD], capture_output=True, text=True, timeout=150)
    lines = [s for s in run.stdout.splitlines() if s.startswith("RESULT ")]
    assert run.returncode == 0 and lines, run.stdout[-3000:] + run.stderr[-3000:]
    r = json.loads(lines[-1][len("RESULT "):])

    # Dropped while the box is there: lost, then back before any pause for a port that showed no box.
    assert [c for _, c in r["drop"]] == [False, True], r["drop"]
    assert r["drop"][1][0] < FIRST_PAUSE_S, r["drop"]
    # Unplugged: one loss in ten seconds, and no "connected" for the tunnel that only accepts and closes.
    assert [c for _, c in r["unplug"]] == [False], r["unplug"]
    # Plugged in again: found again.
    assert [c for _, c in r["plug"]] == [True], r["plug"]
