# SPDX-License-Identifier: MIT
"""The C interface of liblensunit_eeprom through ctypes: the library loaded
once, every public function with its prototype, and the records it takes.

Every C function the header declares is in PROTOTYPES and reachable as an
attribute of this module (``lensunit_eeprom.raw.lensunit_eeprom_init``), with
the C results and last-error rules."""

from __future__ import annotations

import ctypes
import os
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_char_p, c_int, c_int16, c_int32,
                    c_uint, c_uint8, c_uint16, c_uint32, c_void_p)

LIBRARY_NAME = "liblensunit_eeprom.so.1"


class ParamBlock(Structure):
    """lensunit_param_block, byte for byte."""
    _pack_ = 1
    _fields_ = [
        ("optics", c_uint16), ("calib_temp", c_int16), ("focus_offset", c_int16),
        ("zoom_offset", c_int16), ("serialnumber", c_char * 10), ("image_center_x", c_int16),
        ("image_center_y", c_int16), ("site_id", c_char * 6), ("dpc_data_format", c_uint8),
        ("misc_data_format", c_uint8), ("zoom1_offset", c_int16), ("zoom2_offset", c_int16),
        ("mcu_led_marker", c_uint8 * 2), ("front_serialnumber", c_char * 12),
        ("rest", c_uint8 * 476),
    ]


class CommitReportRecord(Structure):
    _fields_ = [
        ("total_size", c_uint32), ("bytes_read", c_uint32), ("bytes_written", c_uint32),
        ("runs", c_uint32), ("snapshot_used", c_int), ("full_copy", c_int), ("verified", c_int),
    ]


class ByteRange(Structure):
    _fields_ = [("offset", c_uint32), ("length", c_uint32)]


class BlockVerdictRecord(Structure):
    _fields_ = [
        ("state", c_int), ("offset", c_uint32), ("size", c_uint32),
        ("recorded", c_char * 33), ("computed", c_char * 33),
    ]


class VerifyReportRecord(Structure):
    _fields_ = [
        ("blocks", BlockVerdictRecord * 3), ("checked", c_uint32), ("failed", c_uint32),
        ("unreadable", c_uint32),
    ]


assert ctypes.sizeof(ParamBlock) == 524

MessageHandler = CFUNCTYPE(None, c_int, c_char_p, c_void_p)
ProgressHandler = CFUNCTYPE(None, c_uint32, c_uint32, c_void_p)

_FILE = c_void_p  # FILE *
_FILE_P = POINTER(c_void_p)  # FILE **
_text = c_char_p
_i16p = POINTER(c_int16)

PROTOTYPES = {
    "lensunit_eeprom_version": (_text, ()),
    "lensunit_eeprom_set_message_handler": (None, (MessageHandler, c_void_p)),
    "lensunit_eeprom_last_error": (c_int32, ()),
    "lensunit_eeprom_last_errno": (c_int32, ()),
    "lensunit_eeprom_error_name": (_text, (c_int32,)),
    "lensunit_eeprom_set_root": (c_int, (_text,)),
    "read_eeprom": (c_int32, (POINTER(c_uint8), c_int32, c_int32, _text)),
    "write_eeprom": (c_int32, (POINTER(c_uint8), c_int32, c_int32, _text)),
    "get_header_field": (c_uint32, (c_uint32,)),
    "add_header_field": (None, (c_uint32, c_uint32)),
    "lensunit_eeprom_init": (c_int32, (c_uint32, c_int)),
    "lensunit_eeprom_writeback": (c_int32, (c_int,)),
    "lensunit_eeprom_commit": (c_int32, (c_int, c_uint32, POINTER(CommitReportRecord))),
    "lensunit_eeprom_changed_ranges": (c_int32, (c_int, POINTER(ByteRange), c_uint32)),
    "lensunit_eeprom_discard": (c_int32, (c_int,)),
    "lensunit_eeprom_discard_forced": (c_int32, (c_int,)),
    "lensunit_eeprom_commit_interrupted": (c_int, ()),
    "lensunit_eeprom_free": (c_int32, ()),
    "get_eeprom_header_version": (c_int, (c_uint32,)),
    "eeprom_eis_disable": (c_int, ()),
    "eeprom_eis_enable": (c_int, ()),
    "lensunit_eeprom_init_read_only": (c_int32, (c_uint32, c_int)),
    "lensunit_eeprom_transaction_begin": (c_int32, ()),
    "lensunit_eeprom_transaction_end": (c_int32, ()),
    "lensunit_eeprom_transaction_abort": (c_int32, ()),
    "lensunit_eeprom_transaction_open": (c_int, ()),
    "lensunit_eeprom_remove_block": (c_int32, (c_int,)),
    "lensunit_eeprom_replace_block": (c_int32, (c_int, _FILE)),
    "lensunit_eeprom_restore_image": (c_int32, (_FILE,)),
    "lensunit_eeprom_lock": (c_int32, (c_int, c_int)),
    "lensunit_eeprom_unlock": (c_int32, ()),
    "lensunit_eeprom_set_lock_timeout": (None, (c_int32,)),
    "lensunit_eeprom_set_progress_handler": (None, (ProgressHandler, c_void_p)),
    "lensunit_eeprom_store": (c_int32, ()),
    "lensunit_eeprom_erase": (c_int32, ()),
    "lensunit_eeprom_format": (c_int32, ()),
    "lensunit_eeprom_get_version": (c_uint16, ()),
    "lensunit_eeprom_get_libversion": (c_uint16, ()),
    "lensunit_eeprom_dump": (None, ()),
    "print_header": (None, ()),
    "lensunit_eeprom_stat": (None, ()),
    "get_optics_number": (c_int32, (_text,)),
    "get_optics_name": (_text, (c_int,)),
    "lensunit_eeprom_get_optics": (_text, ()),
    "lensunit_eeprom_set_optics": (c_int32, (_text,)),
    "lensunit_eeprom_get_calib_temp": (c_int16, ()),
    "lensunit_eeprom_set_calib_temp": (c_int32, (c_int16,)),
    "lensunit_eeprom_get_focus_offset": (c_int16, ()),
    "lensunit_eeprom_set_focus_offset": (c_int32, (c_int16,)),
    "lensunit_eeprom_get_zoom_offset": (c_int16, ()),
    "lensunit_eeprom_set_zoom_offset": (c_int32, (c_int16,)),
    "lensunit_eeprom_get_zoom1_offset": (c_int16, ()),
    "lensunit_eeprom_set_zoom1_offset": (c_int32, (c_int16,)),
    "lensunit_eeprom_get_zoom2_offset": (c_int16, ()),
    "lensunit_eeprom_set_zoom2_offset": (c_int32, (c_int16,)),
    "lensunit_eeprom_get_image_center_x": (c_int16, ()),
    "lensunit_eeprom_set_image_center_x": (c_int32, (c_int16,)),
    "lensunit_eeprom_get_image_center_y": (c_int16, ()),
    "lensunit_eeprom_set_image_center_y": (c_int32, (c_int16,)),
    "lensunit_eeprom_get_serialnumber": (_text, ()),
    "lensunit_eeprom_set_serialnumber": (c_int32, (_text,)),
    "lensunit_eeprom_get_front_serialnumber": (_text, ()),
    "lensunit_eeprom_set_front_serialnumber": (c_int32, (_text,)),
    "lensunit_eeprom_get_site_id": (_text, ()),
    "lensunit_eeprom_set_site_id": (c_int32, (_text,)),
    "lensunit_eeprom_get_dpc_data_format": (c_uint8, ()),
    "lensunit_eeprom_set_dpc_data_format": (c_int32, (c_int,)),
    "lensunit_eeprom_get_misc_data_format": (c_uint8, ()),
    "lensunit_eeprom_set_misc_data_format": (c_int32, (c_int,)),
    "lensunit_eeprom_unset_field": (c_int32, (_text,)),
    "lensunit_eeprom_set_mcu_layout": (c_int32, (c_uint16,)),
    "lensunit_eeprom_get_mcu_layout": (c_uint16, ()),
    "set_mcu_led_offset": (None, (POINTER(ParamBlock), c_uint)),
    "lensunit_eeprom_set_dpc_data": (c_int32, (_FILE,)),
    "lensunit_eeprom_set_acc_cal_data": (c_int32, (_FILE,)),
    "lensunit_eeprom_set_misc_data": (c_int32, (_FILE,)),
    "lensunit_eeprom_set_param_data": (c_int32, (_FILE, c_uint32)),
    "lensunit_eeprom_get_dpc_data": (c_int32, (_FILE_P,)),
    "lensunit_eeprom_get_acc_cal_data": (c_int32, (_FILE_P,)),
    "lensunit_eeprom_get_misc_data": (c_int32, (_FILE_P,)),
    "lensunit_eeprom_get_param_data": (c_int32, (_FILE_P, POINTER(c_uint32))),
    "lensunit_eeprom_get_dpc_checksum": (_text, ()),
    "lensunit_eeprom_get_acc_cal_checksum": (_text, ()),
    "lensunit_eeprom_get_misc_checksum": (_text, ()),
    "lensunit_eeprom_verify_blocks": (c_int32, (POINTER(VerifyReportRecord),)),
    "read_file_to_block": (c_int32, (c_int, _FILE)),
    "write_block_to_file": (c_int32, (c_int, _FILE_P)),
    "create_checksum": (c_int32, (POINTER(c_char), _FILE)),
    "read_mcu_eeprom": (c_int32, (POINTER(ParamBlock), c_int16)),
    "read_mcu_eeprom_magic": (c_int32, (POINTER(c_uint16), c_int16)),
    "write_mcu_eeprom": (c_int32, (POINTER(ParamBlock), c_int16)),
    "lensunit_eeprom_write_mcu_eeprom": (c_int32, (c_int16,)),
    "lensunit_eeprom_read_mcu_eeprom": (c_int32, (_i16p, _i16p, _i16p, _i16p, _i16p, c_int16)),
    "lensunit_eeprom_read_mcu_eeprom_magic": (c_int32, (POINTER(c_uint16), c_int16)),
}


def _load() -> ctypes.CDLL:
    # LENSUNIT_EEPROM_LIBRARY names another copy (a build tree's) instead.
    return ctypes.CDLL(os.environ.get("LENSUNIT_EEPROM_LIBRARY") or LIBRARY_NAME)


library = _load()

for _name, (_restype, _argtypes) in PROTOTYPES.items():
    _function = getattr(library, _name)
    _function.restype = _restype
    _function.argtypes = list(_argtypes)
    globals()[_name] = _function

# The C library's stream calls, for handing blocks over as FILE pointers.
libc = ctypes.CDLL(None, use_errno=True)
libc.fdopen.restype = c_void_p
libc.fdopen.argtypes = [c_int, c_char_p]
libc.fclose.restype = c_int
libc.fclose.argtypes = [c_void_p]
