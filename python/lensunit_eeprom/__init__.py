# SPDX-License-Identifier: MIT
"""Python interface of liblensunit_eeprom, the lens unit's calibration
EEPROM, over the installed shared library (ctypes, no compile step)::

    import lensunit_eeprom
    with lensunit_eeprom.open(bus=2, size=2048, root=None, writable=True) as e:
        e.fields.focus_offset = -12
        e.import_block("dpc", data)
        report = e.commit()

Failures raise a subclass of LensunitError, one per error code of the
library (BusyError and ConflictError are the ones to retry).  The library's
lines go to the logging logger "lensunit_eeprom".  Every C function is
reachable as ``lensunit_eeprom.raw.<name>``."""

from __future__ import annotations

from . import _capi as raw
from ._fields import MCU_LAYOUT_BASIC, MCU_LAYOUT_EXTENDED, Fields, optics_names
from ._messages import logger
from ._session import (BlockVerdict, CommitReport, Eeprom, Lock, McuValues, Transaction,
                       VerifyReport, open, version)
from .errors import *  # noqa: F401,F403 - the exception classes
from .errors import ERRORS, LensunitError

__all__ = [
    "open", "version", "optics_names", "Eeprom", "Fields", "Transaction", "Lock", "CommitReport",
    "VerifyReport", "BlockVerdict", "McuValues", "LensunitError", "ERRORS", "raw", "logger",
    "MCU_LAYOUT_BASIC", "MCU_LAYOUT_EXTENDED",
] + [cls.__name__ for cls in ERRORS.values()]
