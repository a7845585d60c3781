"""The ctypes declarations against KroSDK.h: the 50 names, their C types, record sizes and offsets."""
from __future__ import annotations

import ctypes
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from krosdk import _cdefs

HEADER = Path(__file__).resolve().parents[2] / "include" / "KroSDK.h"

# C type text (as written in the header) -> the ctypes declaration it must have.
C_TYPES = {
    "void": None, "KroHandle*": _cdefs.KroHandleP, "const KroHandle*": _cdefs.KroHandleP,
    "KroMac": ctypes.c_uint64, "int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32, "int64_t": ctypes.c_int64,
    "bool": ctypes.c_bool, "double": ctypes.c_double, "float": ctypes.c_float, "const char*": ctypes.c_char_p,
    "E_KroSdkStatus": _cdefs.E_KroSdkStatus, "KroName": _cdefs.KroName, "KroMacStr": _cdefs.KroMacStr,
    "KroDevice": _cdefs.KroDevice, "const KroMacStr*": ctypes.POINTER(_cdefs.KroMacStr),
    "const KroName*": None,  # a result (enum_hub) or an argument (set_box_name): resolved below
    "const KroDevice*": ctypes.POINTER(_cdefs.KroDevice),
}
C_TYPES.update(_cdefs.CALLBACK_TYPES)


def _norm(t: str) -> str:
    t = re.sub(r"\s+", " ", t.strip())
    return t.replace(" *", "*")


def header_functions():
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
    out = {}
    for m in re.finditer(r"KRO_API\s+([\w\s\*]+?)\s*\b(kro_\w+)\s*\(([^)]*)\)\s*;", text):
        res, name, args = m.group(1), m.group(2), m.group(3)
        params = [] if args.strip() in ("", "void") else [
            _norm(re.sub(r"\b\w+$", "", a.strip())) for a in args.split(",")]
        out[name] = (_norm(res), params)
    return out


def _expect(ctext: str, position: str):
    if ctext == "const KroName*":
        return ctypes.POINTER(_cdefs.KroName)
    assert ctext in C_TYPES, f"unmapped C type {ctext!r} ({position})"
    return C_TYPES[ctext]


def test_every_exported_function_is_declared_with_the_header_types():
    funcs = header_functions()
    assert len(funcs) == 50
    assert set(funcs) == set(_cdefs.FUNCTIONS)
    for name, (res, params) in funcs.items():
        dres, dargs = _cdefs.FUNCTIONS[name]
        assert dres == _expect(res, f"{name} result"), name
        assert len(dargs) == len(params), name
        for i, (p, d) in enumerate(zip(params, dargs)):
            assert d == _expect(p, f"{name} argument {i}"), (name, i, p)


def test_callback_types_match_the_header():
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
    found = dict((m.group(2), (m.group(1), m.group(3))) for m in
                 re.finditer(r"typedef\s+([\w\s\*]+?)\s*\(\*(Func\w+)\)\s*\(([^)]*)\)\s*;", text))
    assert set(found) == set(_cdefs.CALLBACK_TYPES)
    for name, (res, args) in found.items():
        cb = _cdefs.CALLBACK_TYPES[name]
        params = [] if args.strip() in ("", "void") else [
            _norm(re.sub(r"\b\w+$", "", a.strip())) for a in args.split(",")]
        want_res = {"void": None, "bool": ctypes.c_bool, "int64_t": ctypes.c_int64}[_norm(res)]
        assert cb._restype_ == want_res, name
        want = [{"KroHandle*": _cdefs.KroHandleP, "KroNotifyData*": ctypes.POINTER(_cdefs.KroNotifyData),
                 "int64_t": ctypes.c_int64, "int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32,
                 "const char*": ctypes.c_void_p, "size_t": ctypes.c_size_t}[p] for p in params]
        assert list(cb._argtypes_) == want, name


def _compiler():
    for c in (os.environ.get("CC"), "cc", "gcc", "clang", "c++", "g++"):
        if c and shutil.which(c):
            return c
    return None


def test_record_sizes_and_offsets_match_the_compiler(tmp_path):
    cc = _compiler()
    if cc is None:
        pytest.fail("no C compiler to check the record layout with")
    fields = {name: [f[0] for f in rec._fields_] for name, rec in _cdefs.RECORDS.items()}
    lines = ['#include <stdio.h>', '#include <stddef.h>', '#include "KroSDK.h"', 'int main(void) {',
             'printf("{");']
    for i, (name, fs) in enumerate(fields.items()):
        sep = "," if i else ""
        lines.append(f'printf("{sep}\\"{name}\\": {{\\"size\\": %zu", sizeof({name}));')
        for f in fs:
            lines.append(f'printf(", \\"{f}\\": %zu", offsetof({name}, {f}));')
        lines.append('printf("}");')
    lines += ['printf("}\\n");', "return 0; }"]
    src = tmp_path / "layout.c"
    src.write_text("\n".join(lines))
    exe = tmp_path / "layout"
    subprocess.run([cc, "-I", str(HEADER.parent), "-o", str(exe), str(src)], check=True)
    layout = json.loads(subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout)
    for name, rec in _cdefs.RECORDS.items():
        assert ctypes.sizeof(rec) == layout[name]["size"], name
        for f in fields[name]:
            assert getattr(rec, f).offset == layout[name][f], (name, f)


def test_status_codes_match_the_header():
    text = HEADER.read_text()
    codes = {m.group(1): int(m.group(2)) for m in re.finditer(r"(e_kro_sdk_\w+)\s*=\s*(\d+)", text)}
    assert codes == {v: k for k, v in _cdefs.STATUS_NAMES.items()}


def test_the_fast_block_reader_unpacks_the_record_as_declared():
    from krosdk import _dispatch
    eeg = (ctypes.c_int32 * 6)(*range(6))
    acc = (ctypes.c_int32 * 3)(7, 8, 9)
    d = _cdefs.KroNotifyData(11, 22, 33, ctypes.cast(eeg, ctypes.POINTER(ctypes.c_int32)), 3, 2,
                             ctypes.cast(acc, ctypes.POINTER(ctypes.c_int32)), 3, 1)
    assert _dispatch._NOTIFY.size == ctypes.sizeof(_cdefs.KroNotifyData)
    st = _dispatch.HandleState(4, 4)
    _dispatch.attach(0x1000, st)
    try:
        _dispatch._on_data(0x1000, ctypes.addressof(d))
        # The same packet once more with the next notify id: a repeat; then a new packet.
        d.notify_id = 34
        _dispatch._on_data(0x1000, ctypes.addressof(d))
        d.notify_id, d.pkg_id = 35, 23
        _dispatch._on_data(0x1000, ctypes.addressof(d))
    finally:
        _dispatch.detach(0x1000)
    ts, pkg, nid, filled, e, a, repeated = st.get_block(0.0)
    assert (ts, pkg, nid, filled, repeated) == (11, 22, 33, False, False)
    assert e.tolist() == [[0, 1, 2], [3, 4, 5]] and a.tolist() == [[7, 8, 9]]
    assert [st.get_block(0.0)[6] for _ in range(2)] == [True, False]
