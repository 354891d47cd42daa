# SPDX-License-Identifier: MIT
"""One exception class per error code of the library, all under
LensunitError.  BusyError (another program held the EEPROM longer than the
lock timeout; nothing changed) and ConflictError (another program changed the
image since this one read it; nothing written) are what a station catches
and retries."""

from __future__ import annotations

from typing import Dict, List, Optional, Sequence, Type


__all__ = [
    "LensunitError",
    "IoError",
    "NotInitialisedError",
    "ReadOnlyError",
    "ConflictError",
    "InterruptedCommitError",
    "LinkRefusedError",
    "NotFormattedError",
    "CorruptError",
    "NoSuchBlockError",
    "BlockPresentError",
    "TooLargeError",
    "BadArgumentError",
    "BusyError",
    "VerifyMismatchError",
    "McuError",
    "NoMemoryError",
    "ERRORS",
    "error_for",
]


class LensunitError(Exception):
    """A call of the library failed.

    code: the LENSUNIT_ERROR_* value; name: its stable text ("busy", ...);
    errno: the system error behind it, 0 when there is none; lines: the
    library's lines that reported it, in order."""

    code: int = 0
    name: str = "none"

    def __init__(self, message: str, *, errno: int = 0, lines: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.errno = errno
        self.lines: List[str] = list(lines)


class IoError(LensunitError):
    """A read, write, open or sync failed."""
    code = 1
    name = "io"


class NotInitialisedError(LensunitError):
    """No session here: closed, or opened by the parent of a forked child."""
    code = 2
    name = "not-initialised"


class ReadOnlyError(LensunitError):
    """The image is open read-only."""
    code = 3
    name = "read-only"


class ConflictError(LensunitError):
    """Another program changed the image; nothing was written."""
    code = 4
    name = "conflict"


class InterruptedCommitError(LensunitError):
    """An interrupted commit left the part partly written."""
    code = 5
    name = "interrupted-commit"


class LinkRefusedError(LensunitError):
    """A symbolic link or non-regular file was refused."""
    code = 6
    name = "link-refused"


class NotFormattedError(LensunitError):
    """The header was never formatted."""
    code = 7
    name = "not-formatted"


class CorruptError(LensunitError):
    """The header's sizes or offsets make no sense."""
    code = 8
    name = "corrupt"


class NoSuchBlockError(LensunitError):
    """The block is absent."""
    code = 9
    name = "no-such-block"


class BlockPresentError(LensunitError):
    """The block is present already."""
    code = 10
    name = "block-present"


class TooLargeError(LensunitError):
    """The data does not fit."""
    code = 11
    name = "too-large"


class BadArgumentError(LensunitError):
    """A value or argument is refused."""
    code = 12
    name = "bad-argument"


class BusyError(LensunitError):
    """A lock wait ran out; nothing changed."""
    code = 13
    name = "busy"


class VerifyMismatchError(LensunitError):
    """The data did not match its checksum or read-back."""
    code = 14
    name = "verify-mismatch"


class McuError(LensunitError):
    """A transfer with the lens MCU failed."""
    code = 15
    name = "mcu"


class NoMemoryError(LensunitError):
    """An allocation failed."""
    code = 16
    name = "no-memory"

ERRORS: Dict[int, Type[LensunitError]] = {
    cls.code: cls
    for cls in (IoError, NotInitialisedError, ReadOnlyError, ConflictError,
                InterruptedCommitError, LinkRefusedError, NotFormattedError, CorruptError,
                NoSuchBlockError, BlockPresentError, TooLargeError, BadArgumentError, BusyError,
                VerifyMismatchError, McuError, NoMemoryError)
}


def error_for(code: int, message: str, *, errno: int = 0, lines: Sequence[str] = (),
              fallback: Optional[Type[LensunitError]] = None) -> LensunitError:
    """The exception of code (fallback, else IoError, for a code not known)."""
    cls = ERRORS.get(code) or fallback or IoError
    return cls(message, errno=errno, lines=lines)
