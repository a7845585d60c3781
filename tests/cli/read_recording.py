"""Reads an EDF+/BDF+ recording with MNE-Python and prints what MNE sees as
JSON: channel names and types (from the "<type> <name>" labels), units (from the header), rates,
samples per data record, the data in the file's own units, the stored digital values (read from
the bytes, not through MNE), the annotations and the header's continuity mark."""
import json
import sys
import warnings

import mne

UNIT_SCALE = {"uV": 1e6, "µV": 1e6, "mV": 1e3, "V": 1.0}


def header_units(path):
    """Physical dimension of every signal, as the file's header has it."""
    with open(path, "rb") as f:
        head = f.read(256)
        ns = int(head[252:256])
        sig = f.read(256 * ns)
    start = ns * (16 + 80)
    return head, [sig[start + 8 * i:start + 8 * (i + 1)].decode("ascii").strip() for i in range(ns)]


def digital_values(path):
    """label -> every stored sample (16-bit EDF or 24-bit BDF), straight from the data records."""
    with open(path, "rb") as f:
        head = f.read(256)
        ns = int(head[252:256])
        n_records = int(head[236:244])
        sig = f.read(256 * ns)
        data = f.read()
    labels = [sig[16 * i:16 * (i + 1)].decode("latin-1").strip() for i in range(ns)]
    off = ns * (16 + 80 + 8 + 8 + 8 + 8 + 8 + 80)
    per = [int(sig[off + 8 * i:off + 8 * (i + 1)]) for i in range(ns)]
    width = 3 if head[:1] == b"\xff" else 2
    out = {label: [] for label in labels}
    pos = 0
    for _ in range(n_records):
        for label, n in zip(labels, per):
            chunk = data[pos:pos + n * width]
            pos += n * width
            out[label] += [int.from_bytes(chunk[k:k + width], "little", signed=True) for k in range(0, len(chunk), width)]
    return labels, out


def main(path):
    header, file_units = header_units(path)
    warnings.simplefilter("ignore")
    raw = mne.io.read_raw_edf(path, preload=True, infer_types=True, verbose="error")
    labels, digital = digital_values(path)
    types = raw.get_channel_types()
    extras = raw._raw_extras[0]
    units = raw._orig_units
    data = raw.get_data()
    channels = []
    for i, name in enumerate(raw.ch_names):
        # MNE holds volts for voltage units and the raw number otherwise.
        scale = UNIT_SCALE.get(units.get(name, ""), 1.0)
        channels.append({
            "name": name,
            "type": types[i],
            "label": labels[i],
            "digital": digital[labels[i]],
            "unit": file_units[i],
            "samplesPerRecord": int(extras["n_samps"][i]),
            "data": [round(float(v) * scale, 6) for v in data[i]],
        })
    out = {
        "reserved": header[192:197].decode("ascii", "replace"),
        "sfreq": float(raw.info["sfreq"]),
        "nTimes": int(raw.n_times),
        "recordLength": float(extras["record_length"][0]),
        "measDate": raw.info["meas_date"].isoformat() if raw.info["meas_date"] else None,
        "channels": channels,
        "annotations": [
            {"onset": float(a["onset"]), "duration": float(a["duration"]), "description": a["description"]}
            for a in raw.annotations
        ],
    }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
