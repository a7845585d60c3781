"""`python -m krosdk.view [MAC ...]`: the live view (krosdk.live); `krosdk.view(box)` from a script."""
from __future__ import annotations

import sys

from .live import main

if __name__ == "__main__":
    sys.exit(main())
