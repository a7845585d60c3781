"""ctypes declarations of the whole C interface, written once.

Every exported function, callback type and record of KroSDK.h is declared
here; the package's tests compare this table with the header (names, types,
record sizes and field offsets).
"""
from __future__ import annotations

import ctypes
from ctypes import (CFUNCTYPE, POINTER, Structure, c_bool, c_char, c_char_p, c_double, c_float, c_int32,
                    c_int64, c_size_t, c_uint32, c_uint64, c_void_p)
from typing import Dict, List, Tuple

from .errors import LibraryNotFound

KroMac = c_uint64
KroHandleP = c_void_p  # opaque


class KroMacStr(Structure):
    _fields_ = [("str", c_char * 17)]


class KroName(Structure):
    _fields_ = [("str", c_char * 21)]


class KroDevice(Structure):
    _fields_ = [("slot", c_int32), ("mac", KroMac), ("hub_name", KroName)]


class KroNotifyData(Structure):
    _fields_ = [
        ("time_stamp", c_int64),
        ("pkg_id", c_int64),
        ("notify_id", c_int64),
        ("eeg", POINTER(c_int32)),
        ("eeg_ch_count", c_int32),
        ("eeg_count", c_int32),
        ("acc", POINTER(c_int32)),
        ("acc_ch_count", c_int32),
        ("acc_count", c_int32),
    ]


E_KroSdkStatus = c_int32
STATUS_NAMES = {0: "e_kro_sdk_ok", 1: "e_kro_sdk_error", 2: "e_kro_sdk_already_in_status",
                3: "e_kro_sdk_invalid_arg"}
OK, ERROR, ALREADY_IN_STATUS, INVALID_ARG = 0, 1, 2, 3
NO_TIMEOUT = 0xFFFFFFFF

# Callback types. Handles arrive as plain addresses (int or None).
FuncKroDataNotify = CFUNCTYPE(None, KroHandleP, POINTER(KroNotifyData))
FuncKroTriggerNotify = CFUNCTYPE(None, KroHandleP, c_int64, c_int32, c_uint32)
FuncKroRecorderConnected = CFUNCTYPE(None, KroHandleP)
FuncKroRecorderDisconnected = CFUNCTYPE(None, KroHandleP)
FuncKroRecorderTimeout = CFUNCTYPE(None, KroHandleP, c_int64)
FuncKroRecorderPkgLost = CFUNCTYPE(c_bool, KroHandleP, c_int64, c_int64, c_int64)
FuncKroGetTime = CFUNCTYPE(c_int64)
FuncKroSDKPrint = CFUNCTYPE(None, c_void_p, c_size_t)  # text read with string_at(text, len)

CALLBACK_TYPES = {
    "FuncKroDataNotify": FuncKroDataNotify,
    "FuncKroTriggerNotify": FuncKroTriggerNotify,
    "FuncKroRecorderConnected": FuncKroRecorderConnected,
    "FuncKroRecorderDisconnected": FuncKroRecorderDisconnected,
    "FuncKroRecorderTimeout": FuncKroRecorderTimeout,
    "FuncKroRecorderPkgLost": FuncKroRecorderPkgLost,
    "FuncKroGetTime": FuncKroGetTime,
    "FuncKroSDKPrint": FuncKroSDKPrint,
}

RECORDS = {"KroMacStr": KroMacStr, "KroName": KroName, "KroDevice": KroDevice, "KroNotifyData": KroNotifyData}

H = KroHandleP
# name: (result type, [argument types])
FUNCTIONS: Dict[str, Tuple[object, List[object]]] = {
    "kro_sdk_connect": (H, [KroMac, FuncKroGetTime]),
    "kro_sdk_disconnect": (None, [H]),
    "kro_sdk_start_acq": (E_KroSdkStatus, [H]),
    "kro_sdk_stop_acq": (E_KroSdkStatus, [H]),
    "kro_sdk_restart": (E_KroSdkStatus, [H]),
    "kro_sdk_bind": (c_bool, [H, c_int32, POINTER(KroMacStr)]),
    "kro_sdk_set_box_name": (E_KroSdkStatus, [H, POINTER(KroName)]),
    "kro_sdk_get_box_name": (KroName, [H]),
    "kro_sdk_get_recoder_name": (KroName, [H]),
    "kro_sdk_get_box_mac": (KroMac, [H]),
    "kro_sdk_get_recoder_mac": (KroMac, [H]),
    "kro_sdk_get_record_conn_state": (c_bool, [H]),
    "kro_sdk_get_acq_start_time": (c_int64, [H]),
    "kro_sdk_get_heart_rate": (c_float, [H]),
    "kro_sdk_get_position": (KroDevice, [H]),
    "kro_sdk_register_data_notify": (None, [H, FuncKroDataNotify]),
    "kro_sdk_register_trigger_notify": (None, [H, FuncKroTriggerNotify]),
    "kro_sdk_register_conn_notify": (None, [H, FuncKroRecorderConnected, FuncKroRecorderDisconnected]),
    "kro_sdk_register_box_conn_notify": (None, [H, FuncKroRecorderConnected, FuncKroRecorderDisconnected]),
    "kro_sdk_register_record_state_notify": (None, [H, FuncKroRecorderConnected, FuncKroRecorderDisconnected]),
    "kro_sdk_set_data_timeout": (None, [H, c_uint32, FuncKroRecorderTimeout]),
    "kro_sdk_set_pkg_lost_notify": (None, [H, FuncKroRecorderPkgLost]),
    "kro_sdk_lost_fill_0": (c_bool, [H, c_int64, c_int64, c_int64]),
    "kro_sdk_get_recoder_eeg_sample_rate": (c_double, [H]),
    "kro_sdk_get_recoder_acc_sample_rate": (c_double, [H]),
    "kro_sdk_get_recoder_eeg_pkg_len": (c_int32, [H]),
    "kro_sdk_get_recoder_acc_pkg_len": (c_int32, [H]),
    "kro_sdk_get_recoder_eeg_channel_count": (c_int32, [H]),
    "kro_sdk_get_recoder_acc_channel_count": (c_int32, [H]),
    "kro_sdk_get_recoder_eeg_resolution": (c_int32, [H]),
    "kro_sdk_get_recoder_acc_resolution": (c_int32, [H]),
    "kro_sdk_get_eeg_phy_max": (c_double, [H]),
    "kro_sdk_get_eeg_phy_min": (c_double, [H]),
    "kro_sdk_get_eeg_digtal_max": (c_int32, [H]),
    "kro_sdk_get_eeg_digtal_min": (c_int32, [H]),
    "kro_sdk_get_eeg_phy_unit": (c_char_p, [H]),
    "kro_sdk_get_acc_phy_max": (c_double, [H]),
    "kro_sdk_get_acc_phy_min": (c_double, [H]),
    "kro_sdk_get_acc_digtal_max": (c_int32, [H]),
    "kro_sdk_get_acc_digtal_min": (c_int32, [H]),
    "kro_sdk_get_acc_phy_unit": (c_char_p, [H]),
    "kro_sdk_get_record_sample_rate": (c_char_p, [H]),
    "kro_sdk_get_record_pkg_lost": (c_char_p, [H]),
    "kro_sdk_set_print_func": (None, [FuncKroSDKPrint]),
    "kro_mac_to_str": (KroMacStr, [KroMac]),
    "kro_mac_to_ID": (KroMacStr, [KroMac]),
    "kro_str_to_mac": (KroMac, [KroMacStr]),
    "kro_sdk_enum_hub": (POINTER(KroName), []),
    "kro_sdk_enum_in_hub": (POINTER(KroDevice), [KroName]),
    "kro_sdk_enum_device": (POINTER(KroDevice), []),
}


def bind(lib: ctypes.CDLL) -> ctypes.CDLL:
    """Sets result and argument types of every function; LibraryNotFound when one is missing."""
    missing = [name for name in FUNCTIONS if not hasattr(lib, name)]
    if missing:
        raise LibraryNotFound(f"{lib._name} is not the KroSDK library: it lacks {', '.join(missing[:5])}"
                              + (" ..." if len(missing) > 5 else ""))
    for name, (res, args) in FUNCTIONS.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return lib


def text_of(raw: bytes) -> str:
    """A fixed-size C text field as str: up to its first NUL, or all of it."""
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")
