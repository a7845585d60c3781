#!/usr/bin/env python3
"""Records a few seconds from the first box and draws every channel to a PNG,
with trigger marks (dashed red, labelled TYPE/VALUE) and gaps (the trace
broken, a grey band labelled with the count lost).

    python3 examples/python/plot.py --seconds 5 --out channels.png [--hub NAME] [--wait 3]

Ctrl-C or a lost box still draws what was recorded.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import first_box  # noqa: E402
import krosdk  # noqa: E402


def main() -> int:
    args = first_box.arguments(__doc__, seconds=5.0, out="channels.png").parse_args()
    rec, box_info, status = first_box.record(args)
    if rec is None or not rec.blocks:
        print("no data", file=sys.stderr)
        return status or 1
    fig = draw(rec, f"box {box_info.mac_text}")
    fig.savefig(args.out, dpi=90)
    print(args.out)
    return 0


def draw(rec: "krosdk.Recording", title: str) -> "matplotlib.figure.Figure":
    """One axis per channel; gaps break the trace under a labelled band, triggers are labelled lines."""
    eeg, acc = rec.eeg(), rec.acc()
    t_eeg = np.arange(eeg.shape[0]) / rec.eeg_rate
    t_acc = np.arange(acc.shape[0]) / rec.acc_rate if rec.acc_rate else np.zeros(0)
    gaps = rec.gaps()
    rows = eeg.shape[1] + acc.shape[1]
    fig, axes = plt.subplots(rows, 1, figsize=(11, 1.4 * rows + 1), sharex=True, squeeze=False)
    series = [(t_eeg, eeg[:, c], f"EEG{c + 1} ({rec.eeg_unit})") for c in range(eeg.shape[1])]
    series += [(t_acc, acc[:, c], f"{krosdk.recording.ACC_NAMES[c]} ({rec.acc_unit})") for c in range(acc.shape[1])]
    t0 = rec.start_ms()
    for row, (ax, (t, y, label)) in enumerate(zip(axes[:, 0], series)):
        y = y.astype(float).copy()
        for onset, dur, _ in gaps:
            # The zeros standing in for lost data are not signal: NaN breaks the line there.
            y[(t >= onset - 1e-9) & (t < onset + dur - 1e-9)] = np.nan
        ax.plot(t, y, lw=0.6)
        ax.set_ylabel(label, rotation=0, ha="right", fontsize=8)
        for onset, dur, desc in gaps:
            ax.axvspan(onset, onset + dur, color="grey", alpha=0.3)
            if row == 0:
                ax.annotate(_gap_label(desc), (onset, 1.0), xycoords=("data", "axes fraction"), fontsize=7,
                            va="bottom", color="dimgrey")
        for tr in rec.triggers:
            x = (tr.time_ms - t0) / 1000.0
            ax.axvline(x, color="red", ls="--", lw=0.8)
            if row == 0:
                ax.annotate(f"{tr.type}/{tr.value}", (x, 1.0), xycoords=("data", "axes fraction"), fontsize=7,
                            va="bottom", color="red")
    axes[-1, 0].set_xlabel("s")
    fig.suptitle(f"{title}: {len(rec.triggers)} triggers, {len(gaps)} gaps")
    fig.tight_layout()
    return fig


def _gap_label(desc: str) -> str:
    # "BAD_gap lost 3 packets" -> "lost 3 packets"; "BAD_overflow 2 blocks not read in time" -> "2 blocks not read"
    words = desc.split()[1:]
    return " ".join(words[:3])


if __name__ == "__main__":
    sys.exit(main())
