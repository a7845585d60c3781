"""kro-sim as a subprocess, steered through its --control input."""
from __future__ import annotations

import os
import re
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import List, Optional

_BOX = re.compile(r"^box(\d+) (?:port=(\S+)).*boxMac=(\S+) boxId=(\S+) headType=(-?\d+) headMac=(\S+)")


@dataclass
class SimBox:
    index: int
    port: str
    mac_text: str
    box_id: str
    head_type: int
    head_mac: str

    @property
    def mac(self) -> int:
        return int(self.mac_text, 16)


class Simulator:
    """One kro-sim process; stop() (or the end of its input) ends it."""

    def __init__(self, exe: str, hub: Optional[str], heads: List[str], first_index: int = 0,
                 extra: Optional[List[str]] = None):
        args = [exe, "--control", "--first-index", str(first_index)]
        if hub is not None:
            args += ["--hub", hub]
        for h in heads:
            args += ["--box", str(h)]
        args += extra or []
        self.hub = hub
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.lines: List[str] = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self.wait_line(lambda s: s.startswith("running"), 10):
            self.stop()
            raise RuntimeError("kro-sim did not start:\n" + "\n".join(self.lines))
        self.boxes: List[SimBox] = []
        for s in self.lines:
            m = _BOX.match(s)
            if m:
                self.boxes.append(SimBox(int(m.group(1)), m.group(2), m.group(3), m.group(4), int(m.group(5)),
                                         m.group(6)))

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()

    def wait_line(self, pred, timeout: float, start: int = 0) -> Optional[str]:
        end = time.monotonic() + timeout
        with self._cv:
            i = start
            while True:
                while i < len(self.lines):
                    if pred(self.lines[i]):
                        return self.lines[i]
                    i += 1
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self._cv.wait(left)

    def command(self, line: str, timeout: float = 5.0) -> None:
        """Sends one control line and waits for its "ok" reply."""
        with self._cv:
            start = len(self.lines)
        assert self.proc.stdin is not None
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.wait_line(lambda s: s == "ok " + line or s.startswith("error"), timeout, start)
        if reply is None or not reply.startswith("ok"):
            raise RuntimeError(f"kro-sim refused {line!r}: {reply}")

    def stop(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()  # type: ignore[union-attr]
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def sim_exe() -> str:
    exe = os.environ.get("KROSDK_SIM")
    if not exe:
        raise RuntimeError("set KROSDK_SIM to the kro-sim executable")
    return exe
