"""krosdk: Python interface to the KroSDK library for the wearable EEG system.

    import krosdk
    with krosdk.open(krosdk.boxes(wait=3)[0]) as box:
        box.start()
        for block in box.blocks(seconds=10):
            print(block.notify_id, block.eeg.shape)

`krosdk.open` is not in __all__: `from krosdk import *` leaves the built-in
open alone; call it as krosdk.open().

Threads: the SDK's worker thread only copies data into bounded queues; all
user code (read(), events, handlers registered with Box.on()) runs on Python
threads. The SDK's log lines go to the `krosdk` logger.
"""
from __future__ import annotations

from . import events
from ._lib import load as load_library
from .block import Block, Scale
from .edf import write_edf
from .errors import (BoxBusy, BoxLost, BoxNotFound, CommandError, HandleClosed, Interrupted, InvalidMac, KroError,
                     LibraryNotFound, ReadTimeout)
from .events import (BoxConnection, DataTimeout, Event, EventsLost, HeadConnection, Overflow, PacketLoss,
                     RecordState, Trigger)
from .handle import CHANNEL_PARAMETERS, Box, Position, open, start_all
from .listing import BoxInfo, boxes, hubs
from .live import NoDisplay, view
from .mac import format_mac, parse_mac
from .quality import ChannelCheck, signal_check
from .recording import Recording

__all__ = [
    "Block", "Box", "BoxBusy", "BoxConnection", "BoxInfo", "BoxLost", "CHANNEL_PARAMETERS", "BoxNotFound", "CommandError", "DataTimeout", "Event",
    "EventsLost", "HandleClosed", "HeadConnection", "Interrupted", "InvalidMac", "KroError", "LibraryNotFound",
    "Overflow", "PacketLoss", "Position", "ReadTimeout", "RecordState", "Recording", "Scale", "Trigger", "boxes",
    "events", "format_mac", "hubs", "load_library", "parse_mac", "start_all", "write_edf",
]
# The live view and the signal check (krosdk.live, krosdk.quality).
__all__ += ["ChannelCheck", "NoDisplay", "signal_check", "view"]
__version__ = "0.1.0"
