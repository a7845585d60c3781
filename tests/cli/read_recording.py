"""Reads an EDF+/BDF+ recording with MNE-Python and prints what MNE sees as
JSON: channel names, units (from the header), rates, samples per data record, the data in the
file's own units, the annotations and the header's continuity mark."""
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


def main(path):
    header, file_units = header_units(path)
    warnings.simplefilter("ignore")
    raw = mne.io.read_raw_edf(path, preload=True, verbose="error")
    extras = raw._raw_extras[0]
    units = raw._orig_units
    data = raw.get_data()
    channels = []
    for i, name in enumerate(raw.ch_names):
        # MNE holds volts for voltage units and the raw number otherwise.
        scale = UNIT_SCALE.get(units.get(name, ""), 1.0)
        channels.append({
            "name": name,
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
