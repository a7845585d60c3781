"""The exceptions of krosdk: everything the package raises derives from KroError."""
from __future__ import annotations


class KroError(Exception):
    """Root of every error raised by krosdk.

    `recording`: the partial krosdk.Recording when the error ended
    Box.record() early (None otherwise).
    """

    recording = None


class LibraryNotFound(KroError, OSError):
    """The shared library could not be found or loaded; the message lists every place tried."""


class InvalidMac(KroError, ValueError):
    """A MAC text that is not 12 hexadecimal digits (separators ':' or '-' allowed), or a MAC number out of range."""


class BoxNotFound(KroError):
    """The box is not known to discovery, or its port could not be opened."""


class BoxBusy(BoxNotFound):
    """The box is already open in this process, or another program holds it (the message names it, e.g.
    "busy: held by another program (pid 4242)"); a BoxNotFound too, which is what older code caught."""


class HandleClosed(KroError):
    """The box handle was used after close()."""


class CommandError(KroError):
    """The library refused a command (box or head not connected, acquisition running, write failed)."""


class ReadTimeout(KroError, TimeoutError):
    """No block arrived within the time asked for."""


class BoxLost(ReadTimeout):
    """No block arrived and the connection to the box is lost."""


class Interrupted(KroError, KeyboardInterrupt):
    """Ctrl-C arrived while waiting; also a KeyboardInterrupt, so ordinary handlers still see it."""
