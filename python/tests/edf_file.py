"""A minimal EDF reader for the tests: the header's fields as written and the raw records.

It reads the bytes independently of the writer, so that the tests can check
what MNE's reader does not show (header texts, per-record annotation bytes,
channels at their own rate).
"""
from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Dict, List, Tuple

import numpy as np


@dataclass
class EdfFile:
    header: Dict[str, str]
    signals: List[Dict[str, str]]
    records: List[Dict[str, bytes]]  # label -> the record's bytes of that signal

    def digital(self, label: str) -> np.ndarray:
        label = self.signal(label)["label"]
        return np.concatenate([np.frombuffer(r[label], dtype="<i2") for r in self.records])

    def physical(self, label: str) -> np.ndarray:
        s = self.signal(label)
        pmin, pmax, dmin, dmax = (float(s[k]) for k in ("phys_min", "phys_max", "dig_min", "dig_max"))
        return pmin + (self.digital(label) - dmin) * (pmax - pmin) / (dmax - dmin)

    def step(self, label: str) -> float:
        s = self.signal(label)
        return (float(s["phys_max"]) - float(s["phys_min"])) / (float(s["dig_max"]) - float(s["dig_min"]))

    def signal(self, label: str) -> Dict[str, str]:
        """The signal labelled `label`, or "<type> `label`" (how the writer labels a typed channel)."""
        exact = [s for s in self.signals if s["label"] == label]
        return exact[0] if exact else next(s for s in self.signals if s["label"].split(" ", 1)[-1] == label)

    def tals(self) -> List[List[Tuple[str, str, List[str]]]]:
        """Per record: (onset, duration, texts) of each annotation list, in order."""
        out = []
        for r in self.records:
            raw = r["EDF Annotations"]
            end = len(raw.rstrip(b"\x00"))  # unused space is NUL
            body = raw[:end + 1]
            entries = []
            for tal in body.split(b"\x14\x00")[:-1]:
                head, *texts = tal.split(b"\x14")
                onset, _, duration = head.partition(b"\x15")
                entries.append((onset.decode(), duration.decode(), [t.decode("utf-8") for t in texts]))
            out.append(entries)
        return out


FIELDS = [("version", 8), ("patient", 80), ("recording", 80), ("startdate", 8), ("starttime", 8),
          ("header_bytes", 8), ("reserved", 44), ("n_records", 8), ("duration", 8), ("ns", 4)]
SIGNAL_FIELDS = [("label", 16), ("transducer", 80), ("dimension", 8), ("phys_min", 8), ("phys_max", 8),
                 ("dig_min", 8), ("dig_max", 8), ("prefilter", 80), ("samples", 8), ("reserved", 32)]


def read(path) -> EdfFile:
    data = open(path, "rb").read()
    assert re.fullmatch(rb"[\x20-\x7e]*", data[:256]), "the fixed header is printable ASCII"
    header, pos = {}, 0
    for name, width in FIELDS:
        header[name] = data[pos:pos + width].decode("ascii")
        pos += width
    ns = int(header["ns"])
    assert int(header["header_bytes"]) == 256 * (ns + 1)
    block = data[256:256 * (ns + 1)]
    assert re.fullmatch(rb"[\x20-\x7e]*", block), "the signal header is printable ASCII"
    signals: List[Dict[str, str]] = [{} for _ in range(ns)]
    pos = 0
    for name, width in SIGNAL_FIELDS:
        for s in signals:
            s[name] = block[pos:pos + width].decode("ascii").rstrip()
            pos += width
    per = [int(s["samples"]) * 2 for s in signals]
    n = int(header["n_records"])
    body = data[256 * (ns + 1):]
    assert len(body) == n * sum(per), "the data section holds exactly the declared records"
    records, pos = [], 0
    for _ in range(n):
        rec = {}
        for s, size in zip(signals, per):
            rec[s["label"]] = body[pos:pos + size]
            pos += size
        records.append(rec)
    return EdfFile(header, signals, records)
