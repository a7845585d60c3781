#!/usr/bin/env python3
"""Records N seconds from the first box found to an EDF file via MNE and prints the reports.

    python record.py --seconds 10 --out rec.edf [--hub NAME] [--wait 3]
"""
import argparse
import json
import sys

import krosdk


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--out", default="recording.edf")
    ap.add_argument("--hub", help="only boxes behind this hub")
    ap.add_argument("--wait", type=float, default=3.0, help="seconds to wait for hubs and boxes")
    args = ap.parse_args()

    found = krosdk.boxes(hub=args.hub, wait=args.wait)
    if not found:
        print("no box found", file=sys.stderr)
        return 3
    print(f"recording {args.seconds} s from {found[0].mac_text} ({found[0].hub_name}, slot {found[0].slot})")
    try:
        with krosdk.open(found[0]) as box:
            rec = box.record(args.seconds)
    except krosdk.KroError as e:
        print(f"failed: {e}", file=sys.stderr)
        return 1
    raw = rec.to_mne()
    # EDF keeps one rate per file here: the accelerometer comes interpolated onto the EEG rate.
    try:
        raw.export(args.out, fmt="edf", overwrite=True, verbose="error")
    except RuntimeError as e:
        # MNE's EDF exporter needs the EDFlib-Python module, which Debian does not package.
        fif = args.out.rsplit(".", 1)[0] + "_raw.fif"
        print(f"EDF export unavailable ({str(e).splitlines()[0]}); writing {fif} instead", file=sys.stderr)
        raw.save(fif, overwrite=True, verbose="error")
        args.out = fif
    print(f"{args.out}: {len(raw.ch_names)} channels, {raw.n_times} samples at {raw.info['sfreq']} Hz, "
          f"{len(raw.annotations)} annotations")
    print("sample rate:", json.dumps(rec.sample_rate_report))
    print("packet loss:", json.dumps(rec.packet_loss_report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
