#!/usr/bin/env python3
"""Records N seconds from the first box found to an EDF file via MNE and prints the reports.

    python3 examples/python/record.py --seconds 10 --out rec.edf [--hub NAME] [--wait 3] [--acc interpolate|separate]

Ctrl-C, a lost box or a read time-out still writes what was recorded (exit status 130 or 1).

The file is EDF+ (continuous) written by krosdk.edf: EEG in uV, the
accelerometer in g, triggers and lost-packet spans as annotations.
"""
import datetime
import json
import sys

import first_box
from krosdk.edf import write_edf


def main() -> int:
    ap = first_box.arguments(__doc__, seconds=10.0, out="recording.edf")
    ap.add_argument("--acc", choices=("interpolate", "separate"), default="interpolate",
                    help="accelerometer interpolated onto the EEG rate, or kept at its own rate")
    args = ap.parse_args()
    rec, _, status = first_box.record(args)
    if rec is None or not rec.blocks:
        print("failed: no data came from the box", file=sys.stderr)
        return status or 1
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
