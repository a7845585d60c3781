#!/usr/bin/env python3
"""Records N seconds from the first box found to an EDF file via MNE and prints the reports.

    python3 examples/python/record.py --seconds 10 --out rec.edf [--hub NAME] [--wait 3] [--acc interpolate|separate]

Ctrl-C, a lost box or a read time-out still writes what was recorded (exit status 130 or 1).

The file is EDF+ (continuous) written by krosdk.edf: EEG in uV, the
accelerometer in g, triggers and lost-packet spans as annotations.
"""
import argparse
import datetime
import json
import sys

import krosdk
from krosdk.edf import write_edf


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--out", default="recording.edf")
    ap.add_argument("--hub", help="only boxes behind this hub")
    ap.add_argument("--wait", type=float, default=3.0, help="seconds to wait for hubs and boxes")
    ap.add_argument("--acc", choices=("interpolate", "separate"), default="interpolate",
                    help="accelerometer interpolated onto the EEG rate, or kept at its own rate")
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
        # Ctrl-C, a lost box or a read time-out: what was collected is still written.
        rec = e.recording
        print(f"recording ended early: {e}", file=sys.stderr)
        if rec is None:
            return 1
        status = 130 if isinstance(e, krosdk.Interrupted) else 1
    else:
        status = 0
    if not rec.blocks:
        print("failed: no data came from the box", file=sys.stderr)
        return 1
    raw = rec.to_mne(acc=args.acc)
    # The box was opened on the wall clock: the first block's stamp is the start of the file.
    raw.set_meas_date(datetime.datetime.fromtimestamp(rec.start_ms() / 1000.0, datetime.timezone.utc))
    others = [rec.to_mne_acc()] if args.acc == "separate" else []
    try:
        write_edf(raw, args.out, others=others)
    except (OSError, ValueError) as e:
        print(f"failed to write {args.out}: {e}", file=sys.stderr)
        return 1
    n_ch = len(raw.ch_names) + sum(len(o.ch_names) for o in others)
    print(f"{args.out}: {n_ch} channels, {raw.n_times} samples at {raw.info['sfreq']} Hz, "
          f"{len(raw.annotations)} annotations")
    print("sample rate:", json.dumps(rec.sample_rate_report))
    print("packet loss:", json.dumps(rec.packet_loss_report))
    return status


if __name__ == "__main__":
    sys.exit(main())
