"""Events a box handle reports besides data blocks.

They come from handle.events() / handle.next_event(), or go to Python
callbacks registered with handle.on(); either way on a Python thread, never
on the SDK's worker. `at` is the wall-clock time (time.time()) at which the
library reported the event.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional


@dataclass(frozen=True)
class Event:
    """Base of every event.

    at: the wall-clock time (time.time(), s) at which the library reported
    it. Box.on(krosdk.Event, fn) receives every kind.
    """

    at: float = field(compare=False)


@dataclass(frozen=True)
class Trigger(Event):
    """A trigger from the box's trigger input.

    time_ms: when it happened, on the handle's clock (ms; see krosdk.open's
    `clock`), mapped from the device clock; type and value: as the box
    reported them (to_mne() annotates "trigger TYPE/VALUE").
    block_id: notify id of the block delivered last before the trigger (None
    when there was none). The library carries a trigger's device time onto
    the application's clock through that block's stamp, so time_ms minus
    that stamp is the trigger's exact distance from the block's first
    sample on the box's sample clock; recordings place triggers by it.
    """

    time_ms: int
    type: int
    value: int
    block_id: Optional[int] = None


@dataclass(frozen=True)
class HeadConnection(Event):
    """The head (headset) connected to or disconnected from the box."""

    connected: bool


@dataclass(frozen=True)
class BoxConnection(Event):
    """The box answered on its newly opened channel (connected) or that channel was lost.

    A port or hub tunnel that opens but brings nothing from the box (an
    unplugged box behind a hub) gives no event; the library reopens a lost
    channel by itself, at once after a box that had answered, with growing
    pauses (2 s to 8 s) while nothing answers.
    """

    connected: bool


@dataclass(frozen=True)
class RecordState(Event):
    """A recording started (first block of an acquisition) or stopped."""

    started: bool


@dataclass(frozen=True)
class DataTimeout(Event):
    """No block for longer than the data time-out; last_data_ms on the application clock."""

    last_data_ms: int


@dataclass(frozen=True)
class PacketLoss(Event):
    """Packets went missing after block last_notify_id.

    lost: packets missing (each is delivered as a zero block with
    block.filled set, right after this event's block); ms_lost: the time
    span they covered, ms.
    """

    last_notify_id: int
    lost: int
    ms_lost: int


@dataclass(frozen=True)
class Overflow(Event):
    """The application did not read fast enough: `dropped` blocks (notify ids
    first_notify_id .. last_notify_id) did not fit the queue and are gone."""

    dropped: int
    first_notify_id: int
    last_notify_id: int


@dataclass(frozen=True)
class EventsLost(Event):
    """The event queue itself was full: `count` events are gone."""

    count: int
