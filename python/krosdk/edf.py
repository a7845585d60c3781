"""EDF+ export of an MNE raw object without any module beyond NumPy.

    from krosdk.edf import write_edf
    write_edf(rec.to_mne(), "night.edf")
    # the accelerometer at its own rate instead of interpolated onto the EEG rate:
    write_edf(rec.to_mne(acc="separate"), "night.edf", others=[rec.to_mne_acc()])

The file is continuous EDF+ ("EDF+C"): 16-bit samples, one "EDF Annotations"
signal whose every data record starts with the record's time-keeping entry
and which carries the raw's annotations (onset, duration, text).

A raw made by Recording.to_mne() or to_mne_acc() carries the device's
physical and digital ranges: each channel is then written with them, so the
file holds the device's own counts and reads back exactly. Labels are
"<type> <name>" ("EEG EEG1", "MISC ACC_X"), so that
mne.io.read_raw_edf(path, infer_types=True) gives the channel types back.
"""
from __future__ import annotations

import datetime as _dt
import math
import os
from dataclasses import dataclass
from decimal import Decimal
from typing import TYPE_CHECKING, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

if TYPE_CHECKING:  # pragma: no cover
    import mne

DIGITAL_MIN = -32768
DIGITAL_MAX = 32767
ANNOTATION_LABEL = "EDF Annotations"
PADDING_DESCRIPTION = "BAD_padding"
# Readers are happiest with data records of at most this many bytes.
RECORD_BYTES_LIMIT = 61440
# Record durations tried, in seconds: exact text, as it goes into the header.
_DURATIONS = ("1", "0.5", "0.25", "0.2", "0.1", "2", "4", "5", "10", "0.05", "0.04", "0.02", "0.01", "20", "30",
              "60", "100", "0.001")
# Written unit -> factor from the value as MNE holds it (volts for EEG; g for krosdk's accelerometer).
UNIT_FACTORS: Dict[str, float] = {"V": 1.0, "mV": 1e3, "uV": 1e6, "nV": 1e9, "g": 1.0, "mG": 1e3, "mg": 1e3}
_VOLT_TYPES = {"eeg", "eog", "ecg", "emg", "seeg", "ecog", "dbs", "bio"}
_FIFF_UNIT_V = 107
_MONTHS = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")

UnitSpec = Union[str, Tuple[str, float]]
# (physical min, physical max, digital min, digital max, physical unit) of a device channel.
DeviceRange = Tuple[float, float, int, int, str]
# MNE channel type -> label prefix that MNE's reader (infer_types=True) maps back to it.
LABEL_TYPES: Dict[str, str] = {"eeg": "EEG", "seeg": "SEEG", "ecog": "ECOG", "dbs": "DBS", "eog": "EOG",
                               "ecg": "ECG", "emg": "EMG", "bio": "BIO", "resp": "RESP", "temperature": "TEMP",
                               "misc": "MISC"}
_RANGES_ATTR = "_krosdk_device_ranges"


def keep_device_ranges(raw: "mne.io.BaseRaw", ranges: Mapping[str, DeviceRange]) -> None:
    """Notes on `raw` the device ranges of its channels (by name) for write_edf()."""
    setattr(raw, _RANGES_ATTR, dict(ranges))


def device_ranges(raw: "mne.io.BaseRaw") -> Dict[str, DeviceRange]:
    """The device ranges noted on `raw` by keep_device_ranges() ({} when none)."""
    return dict(getattr(raw, _RANGES_ATTR, None) or {})


@dataclass
class _Signal:
    label: str
    transducer: str
    dimension: str
    prefilter: str
    rate: float
    values: np.ndarray  # in the written unit
    kind: str = ""
    device: Optional[Tuple[float, float, int, int]] = None  # device range in the written unit
    per_record: int = 0
    phys_min: str = ""
    phys_max: str = ""
    dig_min: int = DIGITAL_MIN
    dig_max: int = DIGITAL_MAX


def write_edf(raw: "mne.io.BaseRaw", path: Union[str, "os.PathLike[str]"], others: Sequence["mne.io.BaseRaw"] = (),
              units: Optional[Mapping[str, UnitSpec]] = None, equipment: str = "KroSDK") -> None:
    """Writes `raw` (and the channels of `others`, same start, own rates) to `path` as EDF+C.

    units: written physical dimension by channel name or channel type, either
    a name from UNIT_FACTORS or (dimension, factor from MNE's value). By
    default volt channels are written in uV, krosdk's accelerometer channels
    (ACC_*, held in g) in g and anything else as it is without a unit.
    Annotations come from `raw`; their onsets count from its first sample.
    Channels whose device range is known (raws from Recording.to_mne() and
    to_mne_acc(), see keep_device_ranges()) are written with the device's
    physical and digital range: the samples are the device's counts. Others,
    and channels whose values leave the device's range (after processing),
    are scaled to their own minimum and maximum over 16 bits. Labels are
    "<type> <name>" for the types in LABEL_TYPES, cut to 16 characters.
    When the samples do not fill the last data record, that record is
    completed by repeating each channel's last value and a "BAD_padding"
    annotation covers the added span. The header holds the start time to the
    second: a fraction of a second in the raw's start is dropped, while the
    annotations keep their place relative to the first sample.
    """
    raws = [raw, *others]
    signals: List[_Signal] = []
    for r in raws:
        signals += _signals_of(r, units or {})
    if not signals:
        raise ValueError("the raw has no channel to write")
    lengths = [s.values.shape[0] for s in signals]
    if min(lengths) == 0:
        raise ValueError("the raw has no samples")
    total_s = lengths[0] / signals[0].rate
    for s in signals:
        if abs(s.values.shape[0] / s.rate - total_s) > 1.0 / s.rate + 1e-9:
            raise ValueError(f"channel {s.label!r} spans {s.values.shape[0] / s.rate} s, not {total_s} s")

    annotations = _annotations_of(raw)
    duration = _record_duration(signals)
    dur = Decimal(duration)
    for s in signals:
        s.per_record = int(round(s.rate * float(dur)))
    n_records = max(-(-s.values.shape[0] // s.per_record) for s in signals)
    record_end = n_records * float(dur)
    if record_end - total_s > 1e-9:
        annotations.append((total_s, record_end - total_s, PADDING_DESCRIPTION))
    for s in signals:
        s.values = _pad(s.values, n_records * s.per_record)
        _set_range(s)

    keeping = [_tal(_decimal_text(dur * k), None, "") for k in range(n_records)]
    entries = [_tal(_number_text(o), d, t) for o, d, t in sorted(annotations, key=lambda a: a[0])]
    capacity, placement = _annotation_space(keeping, entries)
    ann = np.zeros((n_records, capacity), dtype=np.uint8)
    for k in range(n_records):
        chunk = keeping[k] + b"".join(entries[i] for i in placement[k])
        ann[k, :len(chunk)] = np.frombuffer(chunk, dtype=np.uint8)

    start = _start_of(raw)
    labels = _unique_labels([_typed_label(s.label, s.kind) for s in signals])
    header = _header(raw, start, n_records, duration, signals, labels, capacity // 2, equipment)
    parts = [_digital(s).astype("<i2").view(np.uint8).reshape(n_records, 2 * s.per_record) for s in signals]
    parts.append(ann)
    with open(path, "wb") as f:
        f.write(header)
        np.hstack(parts).tofile(f)


# ---- signals ----
def _signals_of(raw, units: Mapping[str, UnitSpec]) -> List[_Signal]:
    data = raw.get_data()
    rate = float(raw.info["sfreq"])
    types = raw.get_channel_types()
    prefilter = _prefilter(raw.info)
    known = device_ranges(raw)
    out = []
    for i, name in enumerate(raw.ch_names):
        dim, factor = _unit_of(name, types[i], raw.info["chs"][i].get("unit"), units)
        device = None
        if name in known:
            p_min, p_max, d_min, d_max, unit = known[name]
            # The device's unit -> the written one, both through MNE's value.
            to_written = factor / UNIT_FACTORS[unit] if unit in UNIT_FACTORS else None
            if to_written is not None and d_max > d_min and p_max > p_min:
                device = (p_min * to_written, p_max * to_written, int(d_min), int(d_max))
        v = data[i] * factor
        if not np.all(np.isfinite(v)):
            raise ValueError(f"channel {name!r} holds NaN or infinite values")
        if types[i] in _VOLT_TYPES:
            transducer = "electrode"
        elif name.upper().startswith("ACC"):
            transducer = "accelerometer"
        else:
            transducer = ""
        out.append(_Signal(name, transducer, dim, prefilter, rate, v, types[i], device))
    return out


def _unit_of(name: str, kind: str, fiff_unit, units: Mapping[str, UnitSpec]) -> Tuple[str, float]:
    unit = units.get(name, units.get(kind))
    if unit is None:
        if fiff_unit == _FIFF_UNIT_V or kind in _VOLT_TYPES:
            unit = "uV"
        elif kind == "misc" and name.upper().startswith("ACC"):
            unit = "g"  # Recording.to_mne() and to_mne_acc() hold the accelerometer in g
        else:
            return "", 1.0
    if isinstance(unit, str):
        if unit not in UNIT_FACTORS:
            raise ValueError(f"unit {unit!r} of {name!r}: give (dimension, factor) for units outside "
                             f"{sorted(UNIT_FACTORS)}")
        return unit, UNIT_FACTORS[unit]
    dim, factor = unit
    return str(dim), float(factor)


def _prefilter(info) -> str:
    parts = []
    hp, lp, sf = info.get("highpass") or 0.0, info.get("lowpass"), float(info["sfreq"])
    if hp > 0:
        parts.append(f"HP:{hp:g}Hz")
    if lp is not None and lp < sf / 2:
        parts.append(f"LP:{lp:g}Hz")
    return " ".join(parts)


def _pad(v: np.ndarray, n: int) -> np.ndarray:
    if v.shape[0] >= n:
        return v[:n]
    return np.concatenate([v, np.full(n - v.shape[0], v[-1])])


def _record_duration(signals: List[_Signal]) -> str:
    """The header's record duration: every channel gets a whole number of samples per record.

    Preferred, in this order: no padding of the last record, records within
    RECORD_BYTES_LIMIT, records of at least 0.1 s (each record repeats the
    time-keeping entry), and then the duration closest to one second.
    """
    best = None
    for text in _DURATIONS:
        d = float(text)
        per = [s.rate * d for s in signals]
        if any(abs(p - round(p)) > 1e-6 * max(1.0, p) or round(p) < 1 for p in per):
            continue
        per_i = [int(round(p)) for p in per]
        pad = any(s.values.shape[0] % p for s, p in zip(signals, per_i))
        big = 2 * sum(per_i) > RECORD_BYTES_LIMIT
        key = (pad, big, d < 0.1, abs(math.log(d)))
        if best is None or key < best[0]:
            best = (key, text)
    if best is None:
        raise ValueError("no record duration gives every channel a whole number of samples per record: rates "
                         + ", ".join(sorted({f'{s.rate:g}' for s in signals})))
    return best[1]


def _set_range(s: _Signal) -> None:
    """Physical and digital range of a signal: the device's when its values fit it, else their own."""
    if s.device is not None:
        p_min, p_max, d_min, d_max = s.device
        texts = (_number_text(p_min), _number_text(p_max))
        if all(len(t) <= 8 for t in texts) and _count_range(float(texts[0]), float(texts[1]), d_min, d_max) \
                and d_min >= DIGITAL_MIN and d_max <= DIGITAL_MAX:
            gain = (float(texts[1]) - float(texts[0])) / (d_max - d_min)
            counts = (s.values - float(texts[0])) / gain + d_min
            # Half a count of slack: values made from counts come back to them exactly.
            if counts.min() >= d_min - 0.5 and counts.max() <= d_max + 0.5:
                s.phys_min, s.phys_max = texts
                s.dig_min, s.dig_max = d_min, d_max
                return
    s.phys_min, s.phys_max = _physical_range(s.values, s.label)
    s.dig_min, s.dig_max = DIGITAL_MIN, DIGITAL_MAX


def _count_range(p_min: float, p_max: float, d_min: int, d_max: int) -> bool:
    return p_max > p_min and d_max > d_min


def _typed_label(name: str, kind: str) -> str:
    """ "<type> <name>" for a type MNE's reader recognises; a name that already has the prefix stays."""
    prefix = LABEL_TYPES.get(kind)
    if prefix is None or name.upper().startswith(prefix + " "):
        return name
    return f"{prefix} {name}"


def _physical_range(v: np.ndarray, label: str) -> Tuple[str, str]:
    """Header texts (8 characters) of the physical minimum and maximum, enclosing every value."""
    lo, hi = float(v.min()), float(v.max())
    lo_t, hi_t = _bound_text(lo, up=False, label=label), _bound_text(hi, up=True, label=label)
    if float(lo_t) == float(hi_t):
        # A flat channel: a range of one unit above it keeps the scale finite and the value exact.
        hi_t = _bound_text(float(lo_t) + 1.0, up=True, label=label)
    return lo_t, hi_t


def _bound_text(x: float, up: bool, label: str) -> str:
    for decimals in range(7, -1, -1):
        q = 10 ** decimals
        y = (math.ceil(x * q) if up else math.floor(x * q)) / q
        # The text, read back, must still enclose x: step outward once if rounding moved it inside.
        for _ in range(3):
            t = _number_text(y, decimals)
            encloses = float(t) >= x if up else float(t) <= x
            if encloses:
                break
            y += (1 if up else -1) / q
        if encloses and len(t) <= 8:
            return t
    raise ValueError(f"channel {label!r}: the value {x} does not fit the header's 8 characters")


def _number_text(x: float, decimals: int = 9) -> str:
    t = f"{x:.{decimals}f}"
    if "." in t:
        t = t.rstrip("0").rstrip(".")
    return "0" if t in ("-0", "") else t


def _decimal_text(d: Decimal) -> str:
    # Record onsets from the duration's own decimal text: k * 0.1 without binary rounding.
    return format(d.normalize(), "f")


def _digital(s: _Signal) -> np.ndarray:
    lo, hi = float(s.phys_min), float(s.phys_max)
    scale = (s.dig_max - s.dig_min) / (hi - lo)
    d = np.round((s.values - lo) * scale + s.dig_min)
    return np.clip(d, s.dig_min, s.dig_max).astype(np.int16)


# ---- annotations ----
def _annotations_of(raw) -> List[Tuple[float, float, str]]:
    a = raw.annotations
    # MNE holds onsets on the time axis of the raw's first_time (with or without a measurement date).
    first = float(raw.first_time)
    return [(float(o) - first, float(d), str(t)) for o, d, t in zip(a.onset, a.duration, a.description)]


def _tal(onset: str, duration: Optional[float], text: str) -> bytes:
    """One time-stamped annotation list: +onset[\\x15duration]\\x14text\\x14\\x00."""
    sign = "" if onset.startswith("-") else "+"
    out = (sign + onset).encode("ascii")
    if duration is not None and duration > 0:
        out += b"\x15" + _number_text(duration).encode("ascii")
    # The separators and NUL delimit the entry; in a text they would cut it short.
    clean = text.replace("\x14", " ").replace("\x15", " ").replace("\x00", " ")
    return out + b"\x14" + clean.encode("utf-8") + b"\x14\x00"


def _annotation_space(keeping: List[bytes], entries: List[bytes]) -> Tuple[int, List[List[int]]]:
    """Bytes of annotation signal per record (even) and the entries each record carries.

    The entries go in onset order, each into the earliest record with room;
    every entry carries its own onset, so a record may hold one from later
    in the recording. The space is the least that lets all of them fit.
    """
    def place(cap: int) -> Optional[List[List[int]]]:
        out: List[List[int]] = [[] for _ in keeping]
        k, used = 0, len(keeping[0])
        for i, e in enumerate(entries):
            while used + len(e) > cap:
                k += 1
                if k == len(keeping):
                    return None
                used = len(keeping[k])
            out[k].append(i)
            used += len(e)
        return out

    low = max(len(t) for t in keeping) + max((len(e) for e in entries), default=0)
    low = max(low, -(-(sum(map(len, keeping)) + sum(map(len, entries))) // len(keeping)))
    high = max(len(t) for t in keeping) + sum(map(len, entries))  # everything in any one record
    while low < high:  # the greedy placement fits from some space on: find the least
        mid = (low + high) // 2
        if place(mid) is None:
            low = mid + 1
        else:
            high = mid
    cap = low + (low % 2)  # two bytes per sample
    placement = place(cap)
    assert placement is not None
    return cap, placement


# ---- header ----
def _start_of(raw) -> Optional[_dt.datetime]:
    meas = raw.info.get("meas_date")
    if meas is None:
        return None
    return meas + _dt.timedelta(seconds=float(raw.first_time))


def _ascii(text: str) -> str:
    # Header fields are printable ASCII.
    return "".join(c if 32 <= ord(c) < 127 else "?" for c in str(text))


def _subfield(text) -> str:
    t = _ascii(text).strip().replace(" ", "_")
    return t or "X"


def _field(text: str, width: int) -> bytes:
    return _ascii(text)[:width].ljust(width).encode("ascii")


def _edf_date(d) -> str:
    return f"{d.day:02d}-{_MONTHS[d.month - 1]}-{d.year:04d}"


def _patient(info) -> str:
    si = info.get("subject_info") or {}
    code = si.get("his_id") or "X"
    sex = {1: "M", 2: "F"}.get(si.get("sex"), "X")
    bd = si.get("birthday")
    if isinstance(bd, tuple) and len(bd) == 3:
        bd = _dt.date(*bd)
    birth = _edf_date(bd) if isinstance(bd, (_dt.date, _dt.datetime)) else "X"
    name = "_".join(_subfield(n) for n in (si.get("last_name"), si.get("first_name")) if n) or "X"
    return " ".join([_subfield(code), sex, birth, name])


def _header(raw, start: Optional[_dt.datetime], n_records: int, duration: str, signals: List[_Signal],
            labels: List[str], ann_samples: int, equipment: str) -> bytes:
    info = raw.info
    if start is None:
        date_text, time_text, start_sub = "01.01.85", "00.00.00", "X"
    else:
        start = start.astimezone(_dt.timezone.utc) if start.tzinfo else start
        if start.year < 1985:
            raise ValueError(f"start {start:%Y-%m-%d} is before 1985, which the header cannot hold")
        # Years after 2084 have no two-digit form: the header says 'yy' and the full date is in the recording field.
        yy = f"{start.year % 100:02d}" if start.year <= 2084 else "yy"
        date_text, time_text = f"{start.day:02d}.{start.month:02d}.{yy}", f"{start:%H.%M.%S}"
        start_sub = _edf_date(start)
    technician = _subfield(info.get("experimenter") or "X")
    recording = f"Startdate {start_sub} X {technician} {_subfield(equipment)}"
    n = len(signals) + 1
    h = [b"0".ljust(8), _field(_patient(info), 80), _field(recording, 80), _field(date_text, 8),
         _field(time_text, 8), _field(str(256 * (n + 1)), 8), _field("EDF+C", 44), _field(str(n_records), 8),
         _field(duration, 8), _field(str(n), 4)]
    cols = [
        (16, labels + [ANNOTATION_LABEL]),
        (80, [s.transducer for s in signals] + [""]),
        (8, [s.dimension for s in signals] + [""]),
        (8, [s.phys_min for s in signals] + ["-1"]),
        (8, [s.phys_max for s in signals] + ["1"]),
        (8, [str(s.dig_min) for s in signals] + [str(DIGITAL_MIN)]),
        (8, [str(s.dig_max) for s in signals] + [str(DIGITAL_MAX)]),
        (80, [s.prefilter for s in signals] + [""]),
        (8, [str(s.per_record) for s in signals] + [str(ann_samples)]),
        (32, [""] * n),
    ]
    for width, values in cols:
        for v in values:
            if len(_ascii(v)) > width:
                raise ValueError(f"header field {v!r} is longer than {width} characters")
            h.append(_field(v, width))
    out = b"".join(h)
    assert len(out) == 256 * (n + 1)
    return out


def _unique_labels(names: List[str]) -> List[str]:
    """Labels cut to the header's 16 characters, kept distinct when cutting makes two alike."""
    out: List[str] = []
    taken = set()
    for name in names:
        label = _ascii(name)[:16].rstrip() or "X"
        k = 1
        while label in taken or label == ANNOTATION_LABEL:
            suffix = f"~{k}"
            label = _ascii(name)[:16 - len(suffix)].rstrip() + suffix
            k += 1
        taken.add(label)
        out.append(label)
    return out
