"""The live view on a virtual display (Xvfb) against kro-sim: what the window shows equals
what was received, triggers and gaps are marked, the signal check flags the simulator's
flat and mains channels and not its clean ones, and the command line ends cleanly on
Ctrl-C and on bad input. The last frame is saved as live_view.png in the test output
folder ($KROSDK_TEST_OUTPUT, or py-test-output in the working folder)."""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest

import krosdk
from krosdk import live
from simulator import Simulator, sim_exe

HUB = "pytest-view"
HEADS = ["102", "101"]
FAULTS = ["--signal", "clean", "--flat-channel", "0", "--mains-channel", "1"]
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def xdisplay():
    """A private Xvfb display for this module; DISPLAY points to it meanwhile."""
    exe = shutil.which("Xvfb")
    if exe is None:
        pytest.fail("Xvfb is missing (Debian: xvfb)")
    r, w = os.pipe()
    proc = subprocess.Popen([exe, "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        pytest.fail("Xvfb did not start")
    old = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = ":" + number
    try:
        yield os.environ["DISPLAY"]
    finally:
        if old is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = old
        proc.terminate()
        proc.wait(timeout=10)


@pytest.fixture(scope="module")
def view_sim():
    """A hub with a 4-channel and a 2-channel box: channel 1 flat, channel 2 with 50 Hz hum, the rest clean."""
    # Its own loopback address: the library tells hubs apart by address, and the suite's hub has 127.0.0.1.
    sim = Simulator(sim_exe(), HUB, HEADS, first_index=0xC0, extra=FAULTS + ["--hub-ip", "127.0.0.3"])
    try:
        if HUB not in krosdk.hubs(wait=25.0, name=HUB):
            pytest.fail(f"hub {HUB} not heard")
        assert len(krosdk.boxes(hub=HUB, wait=10)) == len(HEADS)
        yield sim
    finally:
        sim.stop()


@pytest.fixture(scope="module")
def usb_sim():
    """One box on a pseudo-terminal, for the command line in a child process: the child reaches it as
    a USB port through kro-sim's port shim (the hub's UDP port belongs to this process)."""
    shim = os.environ.get("KROSDK_SIM_USB_PORTS")
    if not shim:
        pytest.fail("set KROSDK_SIM_USB_PORTS to kro-sim's USB port shim (libkro_sim_usb_ports.so)")
    sim = Simulator(sim_exe(), None, ["102"], first_index=0xD0, extra=FAULTS)
    try:
        sim.env = {"LD_PRELOAD": shim, "KRO_SIM_PORTS": sim.boxes[0].port}
        yield sim
    finally:
        sim.stop()


@pytest.fixture
def out_dir():
    d = os.environ.get("KROSDK_TEST_OUTPUT") or os.path.join(os.getcwd(), "py-test-output")
    os.makedirs(d, exist_ok=True)
    return d


def _received(blocks, field: str) -> np.ndarray:
    """Everything the blocks carried in physical units, NaN where a block stands for a loss."""
    return np.concatenate([np.full(getattr(b, field).shape, np.nan) if b.filled else getattr(b, field)
                           for b in blocks])


def _visible(texts):
    return [(t.get_position()[0], t.get_text()) for t in texts if t.get_visible()]


def test_window_shows_the_received_data_marks_gaps_and_flags(xdisplay, view_sim, out_dir, tmp_path):
    boxes = [krosdk.open(b.mac, clock="monotonic") for b in view_sim.boxes]
    try:
        lv = live.LiveView(boxes, window=5.0, record=str(tmp_path / "rec.edf"))

        def faults():
            # Steered by the data that arrived, not by the clock.
            for n, lines in ((1500, ["trigger 0 1 7", "gap 0 3", "head 1 off"]), (2000, ["unplug 1"])):
                while lv.traces[0].n < n and not lv.stats:
                    time.sleep(0.02)
                for line in lines:
                    view_sim.command(line)

        steer = threading.Thread(target=faults, daemon=True)
        lv.ready = lambda v: steer.start()
        lv.run(seconds=7.5, save=os.path.join(out_dir, "live_view.png"))
        steer.join(timeout=10)
    finally:
        for b in boxes:
            b.close()
        view_sim.command("plug 1")
    assert lv.backend != "FigureCanvasAgg", "a window opened"
    tr, col = lv.traces[0], lv.columns[0]
    rec = lv.recordings[0]
    assert [b.notify_id for b in rec.blocks] == list(range(len(rec.blocks)))

    # The traces are the newest 5 s of what came, to the sample, with breaks where packets were lost.
    eeg, acc = _received(rec.blocks, "eeg"), _received(rec.blocks, "acc")
    assert eeg.shape[0] > 5 * 500
    for c, line in enumerate(col.eeg_lines):
        x, y = line.get_data()
        np.testing.assert_array_equal(y, eeg[-2500:, c])
        np.testing.assert_allclose(x, (np.arange(2500) - 2499) / 500.0)
    for c, line in enumerate(col.acc_lines):
        np.testing.assert_array_equal(line.get_ydata(), acc[-250:, c])

    # The trigger is a labelled mark, the gap a band with its count, where both happened.
    marks = _visible(col.mark_labels)
    bands = _visible(col.band_labels)
    assert [text for _, text in marks] == ["1/7"]
    assert [text for _, text in bands] == ["lost 3"]
    mark_x, band_x = marks[0][0], bands[0][0]
    # The trigger was asked for just before the gap. The gap takes the packet
    # the box is filling at that moment, whose first samples may come before
    # the trigger: one packet (20 ms) plus a trigger's two-sample accuracy.
    assert -5.0 < mark_x <= band_x + 0.024
    assert band_x < mark_x + 1.0
    assert mark_x in col.mark_lines[0].get_xdata()
    (path,) = col.bands[0].get_paths()
    assert path.vertices[:, 0].min() == pytest.approx(band_x)
    assert path.vertices[:, 0].max() - band_x == pytest.approx(3 * 10 / 500.0, abs=0.004)

    # Signal check: flat, hum, and the clean channels pass; failing readouts are red.
    assert [c.problems() for c in tr.checks] == [["flat"], ["50 Hz"], [], []]
    assert [r.get_color() for r in col.readouts] == [live.WARN_COLOUR, live.WARN_COLOUR] + [live.OK_COLOUR] * 2
    assert "FLAT" in col.readouts[0].get_text() and "50 HZ" in col.readouts[1].get_text()
    assert "µV rms" in col.readouts[2].get_text()

    # The box that vanished says so and keeps its last data on screen.
    status = lv.columns[1].status.get_text()
    assert "box: LOST" in status and "head: OFF" in status, status
    assert lv.columns[1].status.get_color() == live.WARN_COLOUR
    assert np.isfinite(lv.columns[1].eeg_lines[0].get_ydata()).sum() > 500
    assert "box: connected" in col.status.get_text()

    # Keys: a shorter time base shows less; up on one panel enlarges that panel only; a refits.
    lv._on_key(SimpleNamespace(key="left", inaxes=None))
    col.update(lv.mains)
    assert len(col.eeg_lines[2].get_xdata()) == 2 * 500 and col.eeg_axes[0].get_xlim() == (-2.0, 0.0)
    before = [ax.get_ylim() for ax in col.eeg_axes]
    lv._on_key(SimpleNamespace(key="up", inaxes=col.eeg_axes[2]))
    after = [ax.get_ylim() for ax in col.eeg_axes]
    assert after[2][1] - after[2][0] == pytest.approx((before[2][1] - before[2][0]) / 2)
    assert after[:2] + after[3:] == before[:2] + before[3:]
    lv._on_key(SimpleNamespace(key="a", inaxes=None))
    lo, hi = col.eeg_axes[2].get_ylim()
    shown = col.eeg_lines[2].get_ydata()
    assert lo < np.nanmin(shown) and np.nanmax(shown) < hi < np.nanmax(shown) * 3

    # Recorded through the EDF writer: one valid file per box, trigger and gap annotated.
    import mne

    assert sorted(os.path.basename(f) for f in lv.files) == sorted(f"rec_{b.mac_text}.edf" for b in view_sim.boxes)
    raw = mne.io.read_raw_edf(lv.files[0], preload=True, verbose="error")
    assert len(raw.ch_names) == 4 + 3
    assert raw.n_times >= eeg.shape[0]
    assert {"trigger 1/7", "BAD_gap lost 3 packets"} <= set(raw.annotations.description)
    with open(os.path.join(out_dir, "live_view.png"), "rb") as f:
        assert f.read(8) == PNG_MAGIC


def _run_view(args, env_changes=None, **kw):
    env = dict(os.environ, **(env_changes or {}))
    env = {k: v for k, v in env.items() if v is not None}
    return subprocess.run([sys.executable, "-m", "krosdk.view", *args], env=env, capture_output=True, text=True,
                          timeout=60, **kw)


def test_ctrl_c_ends_the_view_and_leaves_a_valid_recording(xdisplay, usb_sim, tmp_path):
    edf, png, log = tmp_path / "night.edf", tmp_path / "last.png", tmp_path / "stderr.txt"
    with open(log, "w") as err_file:
        proc = subprocess.Popen([sys.executable, "-m", "krosdk.view", usb_sim.boxes[0].mac_text, "--record",
                                 str(edf), "--save", str(png), "--mains", "50"], stdout=subprocess.PIPE,
                                stderr=err_file, text=True, env=dict(os.environ, **usb_sim.env))
    shown = threading.Event()
    lines = []

    def read_stdout():
        for line in proc.stdout:
            lines.append(line)
            if "showing" in line:
                shown.set()

    reader = threading.Thread(target=read_stdout, daemon=True)
    reader.start()
    try:
        if not shown.wait(30.0):
            proc.kill()
            proc.wait()
            pytest.fail(f"the view did not start: {''.join(lines)}{log.read_text()}")
        time.sleep(2.0)  # some data to record
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    err = log.read_text()
    assert proc.returncode == 130, err
    assert "Traceback" not in err
    import mne

    raw = mne.io.read_raw_edf(str(edf), preload=True, verbose="error")
    assert raw.n_times > 500 and len(raw.ch_names) == 7
    assert png.read_bytes()[:8] == PNG_MAGIC


@pytest.mark.parametrize("args,env,code,says", [
    (["A1B2C3D4E5D0"], {"DISPLAY": None, "WAYLAND_DISPLAY": None}, 1, "xvfb-run"),
    (["A1B2C3D4E5D0"] * 9, {}, 2, "at most 8"),
    (["not-a-mac"], {}, 2, "MAC"),
    (["A1B2C3D4E5D0", "--record", "/nonexistent-folder/x.edf"], {}, 6, "does not exist"),
    (["A1B2C3D4E5FF", "--wait", "0.5"], {}, 3, "A1B2C3D4E5FF"),
    (["--hub", "no-such-hub", "--wait", "0.5"], {}, 3, "no box found"),
], ids=["no display", "nine boxes", "bad MAC", "unwritable record", "unknown box", "unknown hub"])
def test_bad_input_gets_a_clear_message_and_exit_code(xdisplay, usb_sim, args, env, code, says):
    r = _run_view(args, dict(usb_sim.env, **env))
    assert r.returncode == code, r.stderr
    assert says in r.stderr and "Traceback" not in r.stderr, r.stderr


def test_without_a_display_it_draws_off_screen_on_request(usb_sim, tmp_path):
    png = tmp_path / "notebook.png"
    r = _run_view([usb_sim.boxes[0].mac_text, "--no-window", "--seconds", "1.5", "--save", str(png)],
                  dict(usb_sim.env, DISPLAY=None, WAYLAND_DISPLAY=None))
    assert r.returncode == 0, r.stderr
    assert png.read_bytes()[:8] == PNG_MAGIC
