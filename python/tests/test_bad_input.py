"""Bad input gives a krosdk.KroError subclass, never a crash or a hang."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

import krosdk
from krosdk.mac import parse_mac


def _load_in_child(env_lib: str) -> subprocess.CompletedProcess:
    code = textwrap.dedent("""
        import krosdk
        try:
            krosdk.hubs()
        except krosdk.LibraryNotFound as e:
            print("LibraryNotFound", e)
        else:
            print("loaded")
    """)
    env = dict(os.environ, KROSDK_LIBRARY=env_lib)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("lib, says", [
    ("/nonexistent/liblibKroSDK.so", "/nonexistent/liblibKroSDK.so"),  # missing file
    (__file__, "tried"),                                               # not a library at all
    ("libm.so.6", "is not the KroSDK library"),                        # a library, but another one
])
def test_a_bad_library_file_is_a_clear_error(lib, says):
    r = _load_in_child(lib)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("LibraryNotFound"), r.stdout + r.stderr
    assert says in r.stdout


@pytest.mark.parametrize("text, value", [
    ("A1B2C3D4E500", 0xA1B2C3D4E500),
    ("a1b2c3d4e500", 0xA1B2C3D4E500),
    ("A1:B2:C3:D4:E5:00", 0xA1B2C3D4E500),
    ("A1-B2-C3-D4-E5-00", 0xA1B2C3D4E500),
    (0xA1B2C3D4E500, 0xA1B2C3D4E500),
])
def test_mac_forms_that_open_accepts(text, value):
    assert parse_mac(text) == value


@pytest.mark.parametrize("bad", ["", "A1B2C3D4E5", "A1B2C3D4E5000", "G1B2C3D4E500", "A1:B2-C3:D4:E5:00",
                                 "000000000000", "A1B2C3D4E5\x00", 0, -1, 1 << 48, True, 3.5, None])
def test_malformed_macs_are_rejected_before_the_library(bad):
    with pytest.raises(krosdk.InvalidMac):
        krosdk.open(bad)
    assert issubclass(krosdk.InvalidMac, krosdk.KroError) and issubclass(krosdk.InvalidMac, ValueError)


def test_an_unknown_box_is_box_not_found():
    with pytest.raises(krosdk.BoxNotFound):
        krosdk.open("0A0B0C0D0E0F", discover=False)


def test_interrupted_is_both_a_kro_error_and_a_keyboard_interrupt():
    assert issubclass(krosdk.Interrupted, krosdk.KroError)
    assert issubclass(krosdk.Interrupted, KeyboardInterrupt)


def test_a_library_built_for_another_machine_is_named(tmp_path):
    lib = os.environ.get("KROSDK_LIBRARY")
    if not lib:
        pytest.skip("KROSDK_LIBRARY names the library under test")
    data = bytearray(open(lib, "rb").read())
    assert data[:4] == b"\x7fELF"
    data[18:20] = (0x28).to_bytes(2, "little")  # e_machine: 32-bit ARM
    other = tmp_path / "liblibKroSDK.so"
    other.write_bytes(bytes(data))
    r = _load_in_child(str(other))
    assert r.stdout.startswith("LibraryNotFound"), r.stdout + r.stderr
    assert str(other) in r.stdout
