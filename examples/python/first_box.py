"""What the recording examples share: their command line and a recording from the first box found."""
import argparse
import sys
from typing import Optional, Tuple

import krosdk


def arguments(doc: str, seconds: float, out: str) -> argparse.ArgumentParser:
    """The options every recording example takes; an example adds its own."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=seconds)
    ap.add_argument("--out", default=out)
    ap.add_argument("--hub", help="only boxes behind this hub")
    ap.add_argument("--wait", type=float, default=3.0, help="seconds to wait for hubs and boxes")
    return ap


def record(args: argparse.Namespace) -> Tuple[Optional["krosdk.Recording"], Optional["krosdk.BoxInfo"], int]:
    """(recording, box, exit status) from `args.seconds` of the first box found.

    Ctrl-C, a lost box or a read time-out still give what was collected
    (status 130 or 1); no box gives status 3, nothing collected no recording.
    """
    found = krosdk.boxes(hub=args.hub, wait=args.wait)
    if not found:
        print("no box found", file=sys.stderr)
        return None, None, 3
    box_info = found[0]
    print(f"recording {args.seconds} s from {box_info.mac_text} ({box_info.hub_name}, slot {box_info.slot})")
    try:
        with krosdk.open(box_info) as box:
            return box.record(args.seconds), box_info, 0
    except krosdk.KroError as e:
        print(f"recording ended early: {e}", file=sys.stderr)
        return e.recording, box_info, 130 if isinstance(e, krosdk.Interrupted) else 1
