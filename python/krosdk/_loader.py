"""Finds and loads the shared library.

Order: the file named by KROSDK_LIBRARY, a copy beside this package, the
CMake install prefix (KROSDK_PREFIX, then CMAKE_INSTALL_PREFIX, then
/usr/local and /usr), and finally the system's library search path.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path
from typing import List, Optional, Tuple

from .errors import LibraryNotFound

LIB_FILE = "liblibKroSDK.so"
ENV_VAR = "KROSDK_LIBRARY"
_LIBDIRS = ("lib", "lib64", "lib/x86_64-linux-gnu", "lib/aarch64-linux-gnu")


def candidates() -> List[Tuple[str, str]]:
    """(where, path) pairs in the order they are tried."""
    out: List[Tuple[str, str]] = []
    env = os.environ.get(ENV_VAR)
    if env:
        out.append((f"${ENV_VAR}", env))
    out.append(("beside the package", str(Path(__file__).resolve().parent / LIB_FILE)))
    prefixes = [os.environ.get("KROSDK_PREFIX"), os.environ.get("CMAKE_INSTALL_PREFIX"), "/usr/local", "/usr"]
    for prefix in prefixes:
        if not prefix:
            continue
        for d in _LIBDIRS:
            out.append((f"install prefix {prefix}", str(Path(prefix) / d / LIB_FILE)))
    return out


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library from `path`, or from the first place that has it.

    Raises LibraryNotFound naming every place tried and why each failed.
    """
    tried: List[str] = []
    if path is not None:
        return _open(path, [f"{path} (given)"])
    for where, p in candidates():
        explicit = where.startswith("$")
        if not explicit and not os.path.exists(p):
            tried.append(f"{p} ({where}): no such file")
            continue
        try:
            return ctypes.CDLL(p)
        except OSError as e:
            tried.append(f"{p} ({where}): {e}")
            if explicit:
                # A variable naming a bad file is a mistake to report, not to paper over.
                raise LibraryNotFound(_message(tried)) from e
    found = ctypes.util.find_library("libKroSDK")
    try:
        return ctypes.CDLL(found or LIB_FILE)
    except OSError as e:
        tried.append(f"{found or LIB_FILE} (system library search path): {e}")
        raise LibraryNotFound(_message(tried)) from e


def _open(path: str, tried: List[str]) -> ctypes.CDLL:
    try:
        return ctypes.CDLL(path)
    except OSError as e:
        tried[-1] += f": {e}"
        raise LibraryNotFound(_message(tried)) from e


def _message(tried: List[str]) -> str:
    return ("cannot load the KroSDK library " + LIB_FILE + "; tried:\n  " + "\n  ".join(tried) +
            f"\nSet {ENV_VAR} to the library file, or install the SDK.")
