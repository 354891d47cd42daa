# SPDX-License-Identifier: MIT
"""The library's lines: to the logging logger "lensunit_eeprom" (failures at
ERROR, notices at INFO) and kept for the exception of the call that failed."""

from __future__ import annotations

import logging
from typing import List

from . import _capi

logger = logging.getLogger("lensunit_eeprom")

_MESSAGE_ERROR = 1
_lines: List[str] = []


@_capi.MessageHandler
def _handler(level: int, line: bytes, _context: object) -> None:
    text = line.decode("utf-8", "backslashreplace")
    _lines.append(text)
    logger.log(logging.ERROR if level == _MESSAGE_ERROR else logging.INFO, "%s", text)


def install() -> None:
    """Routes the library's lines here (the handler is one for the process)."""
    _capi.lensunit_eeprom_set_message_handler(_handler, None)


def start_call() -> None:
    """Forgets the lines of earlier calls."""
    _lines.clear()


def lines() -> List[str]:
    """The lines printed since start_call()."""
    return list(_lines)


def report(line: str) -> None:
    """A failure line of the binding itself, told like the library's."""
    _lines.append(line)
    logger.error("%s", line)
