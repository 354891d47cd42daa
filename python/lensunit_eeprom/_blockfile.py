# SPDX-License-Identifier: MIT
"""Block bytes handed to and taken from the C calls, which take FILE
pointers, through an anonymous file (memfd) that no path names."""

from __future__ import annotations

import ctypes
import os
import tempfile
from typing import Callable

from . import _capi


def _anonymous_fd() -> int:
    try:
        return os.memfd_create("lensunit-eeprom-block", os.MFD_CLOEXEC)
    except (AttributeError, OSError):
        # No memfd here: a temporary file, unlinked as soon as it is made.
        with tempfile.TemporaryFile() as file:
            return os.dup(file.fileno())


def _stream(fd: int) -> int:
    """A FILE pointer on a duplicate of fd; the stream owns the duplicate."""
    dup = os.dup(fd)
    stream = _capi.libc.fdopen(dup, b"w+")
    if not stream:
        err = ctypes.get_errno()
        os.close(dup)
        raise OSError(err, os.strerror(err))
    return int(stream)


def with_bytes(data: bytes, call: Callable[[int], int]) -> int:
    """call(FILE *) on a stream holding data from its first byte."""
    fd = _anonymous_fd()
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        stream = _stream(fd)
        try:
            return call(stream)
        finally:
            _capi.libc.fclose(stream)
    finally:
        os.close(fd)


def to_bytes(call: Callable[["ctypes._Pointer[ctypes.c_void_p]"], int]) -> "tuple[int, bytes]":
    """call(FILE **) writing into an anonymous file: its result and the bytes
    written (none when it failed).  The call may close the stream and null
    the pointer, as the exports do after some failures."""
    fd = _anonymous_fd()
    try:
        handle = ctypes.c_void_p(_stream(fd))
        try:
            result = call(ctypes.pointer(handle))
        finally:
            if handle.value:
                _capi.libc.fclose(handle.value)
        if result <= 0:
            return result, b""
        return result, os.pread(fd, result, 0)
    finally:
        os.close(fd)
