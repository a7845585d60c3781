#!/usr/bin/env python3
"""Records a few seconds from the first box and draws every channel to a PNG,
with trigger marks (dashed red) and gaps (grey bands).

    python plot.py --seconds 5 --out channels.png [--hub NAME]
"""
import argparse
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import krosdk  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--out", default="channels.png")
    ap.add_argument("--hub")
    ap.add_argument("--wait", type=float, default=3.0)
    args = ap.parse_args()

    found = krosdk.boxes(hub=args.hub, wait=args.wait)
    if not found:
        print("no box found", file=sys.stderr)
        return 3
    with krosdk.open(found[0]) as box:
        rec = box.record(args.seconds)
    if not rec.blocks:
        print("no data", file=sys.stderr)
        return 1
    eeg, acc = rec.eeg(), rec.acc()
    t_eeg = np.arange(eeg.shape[0]) / rec.eeg_rate
    t_acc = np.arange(acc.shape[0]) / rec.acc_rate if rec.acc_rate else np.zeros(0)
    rows = eeg.shape[1] + acc.shape[1]
    fig, axes = plt.subplots(rows, 1, figsize=(11, 1.4 * rows + 1), sharex=True, squeeze=False)
    series = [(t_eeg, eeg[:, c], f"EEG{c + 1} ({rec.eeg_unit})") for c in range(eeg.shape[1])]
    series += [(t_acc, acc[:, c], f"{krosdk.recording.ACC_NAMES[c]} ({rec.acc_unit})") for c in range(acc.shape[1])]
    t0 = rec.start_ms()
    for ax, (t, y, label) in zip(axes[:, 0], series):
        ax.plot(t, y, lw=0.6)
        ax.set_ylabel(label, rotation=0, ha="right", fontsize=8)
        for tr in rec.triggers:
            ax.axvline((tr.time_ms - t0) / 1000.0, color="red", ls="--", lw=0.8)
        for onset, dur, _ in rec.gaps():
            ax.axvspan(onset, onset + dur, color="grey", alpha=0.3)
    axes[-1, 0].set_xlabel("s")
    fig.suptitle(f"box {found[0].mac_text}: {len(rec.triggers)} triggers, {len(rec.gaps())} gaps")
    fig.tight_layout()
    fig.savefig(args.out, dpi=90)
    print(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
