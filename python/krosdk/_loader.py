"""Finds and loads the shared library.

Order: the file named by KROSDK_LIBRARY, a copy beside this package, on
Windows the folders of PATH, the CMake install prefix (KROSDK_PREFIX, then
CMAKE_INSTALL_PREFIX, then /usr/local and /usr; not on Windows), and finally
the system's library search path. The file name follows the platform:
KroSDK.dll on Windows, liblibKroSDK.dylib on macOS, liblibKroSDK.so elsewhere.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import platform
from pathlib import Path
from typing import List, Optional, Tuple

from .errors import LibraryNotFound

ENV_VAR = "KROSDK_LIBRARY"
_LIBDIRS = ("lib", "lib64", "lib/x86_64-linux-gnu", "lib/aarch64-linux-gnu")
# platform.system() -> the file name the project's build produces there.
LIBRARY_NAMES = {"Windows": "KroSDK.dll", "Darwin": "liblibKroSDK.dylib"}
DEFAULT_NAME = "liblibKroSDK.so"


def library_name(system: Optional[str] = None) -> str:
    """The library's file name on `system` (a platform.system() value; default: this one)."""
    system = platform.system() if system is None else system
    if system.startswith(("CYGWIN", "MSYS")):
        return LIBRARY_NAMES["Windows"]
    return LIBRARY_NAMES.get(system, DEFAULT_NAME)


LIB_FILE = library_name()


def candidates(system: Optional[str] = None) -> List[Tuple[str, str]]:
    """(where, path) pairs in the order they are tried on `system` (default: this one)."""
    system = platform.system() if system is None else system
    name = library_name(system)
    out: List[Tuple[str, str]] = []
    env = os.environ.get(ENV_VAR)
    if env:
        out.append((f"${ENV_VAR}", env))
    out.append(("beside the package", str(Path(__file__).resolve().parent / name)))
    if library_name(system) == LIBRARY_NAMES["Windows"]:
        # Python 3.8+ no longer searches PATH for DLLs loaded by name: look there ourselves.
        for d in os.environ.get("PATH", "").split(os.pathsep):
            if d:
                out.append(("PATH", os.path.join(d, name)))
        return out
    prefixes = [os.environ.get("KROSDK_PREFIX"), os.environ.get("CMAKE_INSTALL_PREFIX"), "/usr/local", "/usr"]
    for prefix in prefixes:
        if not prefix:
            continue
        for d in _LIBDIRS:
            out.append((f"install prefix {prefix}", str(Path(prefix) / d / name)))
    return out


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library from `path`, or from the first place that has it.

    Raises LibraryNotFound naming every place tried and why each failed (a
    file for another architecture or platform is named with the loader's
    reason).
    """
    tried: List[str] = []
    if path is not None:
        return _open(path, [f"{path} (given)"])
    for where, p in candidates():
        explicit = where.startswith("$")
        if not explicit and not os.path.exists(p):
            if where != "PATH":  # PATH can be long: only the folders that hold a file are worth naming
                tried.append(f"{p} ({where}): no such file")
            continue
        try:
            return ctypes.CDLL(p)
        except OSError as e:
            tried.append(f"{p} ({where}): {e}")
            if explicit:
                # A variable naming a bad file is a mistake to report, not to paper over.
                raise LibraryNotFound(_message(tried)) from e
    if LIB_FILE == LIBRARY_NAMES["Windows"]:
        tried.append(f"{LIB_FILE} on PATH: not found")
        raise LibraryNotFound(_message(tried))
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
