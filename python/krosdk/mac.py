"""MAC numbers and texts of boxes (box encoding: the text read as one hexadecimal number)."""
from __future__ import annotations

import re
from typing import Union

from .errors import InvalidMac

MacLike = Union[int, str]

_TEXT = re.compile(r"^[0-9A-Fa-f]{12}$")
_SEPARATED = re.compile(r"^[0-9A-Fa-f]{2}([:-])[0-9A-Fa-f]{2}(\1[0-9A-Fa-f]{2}){4}$")


def parse_mac(mac: MacLike) -> int:
    """A box MAC as its number: accepts the number itself, "A1B2C3D4E500" or "A1:B2:C3:D4:E5:00".

    Raises InvalidMac for anything else (wrong length, non-hex digits,
    negative or wider than 48 bits, 0, a bool).
    """
    if isinstance(mac, bool):
        raise InvalidMac(f"not a MAC: {mac!r}")
    if isinstance(mac, int):
        if not 0 < mac < (1 << 48):
            raise InvalidMac(f"MAC number out of range (1 .. 2**48-1): {mac:#x}" if mac >= 0 else
                             f"MAC number out of range: {mac}")
        return mac
    if isinstance(mac, str):
        text = mac.strip()
        if _SEPARATED.match(text):
            text = text.replace(":", "").replace("-", "")
        if not _TEXT.match(text):
            raise InvalidMac(f"malformed MAC text {mac!r}: expected 12 hexadecimal digits, "
                             "optionally separated by ':' or '-'")
        value = int(text, 16)
        if value == 0:
            raise InvalidMac("MAC 000000000000 means no MAC")
        return value
    raise InvalidMac(f"a MAC is an int or a str, not {type(mac).__name__}")


def format_mac(mac: int) -> str:
    """The 12-digit upper-case text of a box MAC number."""
    return f"{mac:012X}"
