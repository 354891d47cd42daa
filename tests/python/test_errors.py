# SPDX-License-Identifier: MIT
"""Exceptions one class per error code of the library, carrying the code,
errno and the library's lines; the lines on the "lensunit_eeprom" logger."""

from __future__ import annotations

import errno
import logging

import pytest

import lensunit_eeprom as lu


def test_one_class_per_c_code_with_the_librarys_names():
    assert sorted(lu.ERRORS) == list(range(1, 17))
    for code, cls in lu.ERRORS.items():
        assert issubclass(cls, lu.LensunitError)
        assert cls.code == code
        assert cls.name == lu.raw.lensunit_eeprom_error_name(code).decode()
    assert len(set(lu.ERRORS.values())) == 16
    assert not issubclass(lu.BusyError, lu.ConflictError)
    assert not issubclass(lu.ConflictError, lu.BusyError)


def test_failures_carry_code_errno_and_lines_and_are_logged(camera, caplog):
    caplog.set_level(logging.ERROR, logger="lensunit_eeprom")
    with pytest.raises(lu.IoError) as caught:
        lu.open(bus=7, root=camera.root, writable=True)
    assert caught.value.errno == errno.ENOENT
    assert caught.value.lines and str(caught.value) == caught.value.lines[-1]
    assert caught.value.lines[0] in caplog.messages
    with lu.open(root=camera.root, writable=True) as e:
        e.format()
        cases = [
            (lambda: setattr(e.fields, "serialnumber", "0123456789"), lu.BadArgumentError,
             "Failed to set serialnumber: longer than 9 characters"),
            (lambda: setattr(e.fields, "optics", "nosuch"), lu.BadArgumentError, "optics"),
            (lambda: setattr(e.fields, "misc_data_format", 9), lu.BadArgumentError, None),
            (lambda: e.remove_block("misc"), lu.NoSuchBlockError, "there is no misc block"),
            (lambda: e.import_block("acc-cal", b"x" * 4096), lu.TooLargeError, "Free space"),
            (lambda: e.import_block("nosuch", b"x"), lu.BadArgumentError, "nosuch"),
        ]
        for call, cls, text in cases:
            with pytest.raises(cls) as caught:
                call()
            assert caught.value.errno == 0
            if text:
                assert any(text in line for line in caught.value.lines), caught.value.lines
        with pytest.raises(AttributeError):
            e.fields.nosuch = 1
        with pytest.raises(ValueError):
            e.fields.focus_offset = 40000
        assert e.import_block("dpc", b"") == 0  # no data: the block stays absent
        e.store()
    with lu.open(root=camera.root) as e:
        with pytest.raises(lu.ReadOnlyError):
            e.fields.focus_offset = 1
        with pytest.raises(lu.ReadOnlyError):
            e.commit()
        assert e.commit(dry_run=True).bytes_written > 0


def test_notices_are_logged_at_info(camera, caplog):
    caplog.set_level(logging.INFO, logger="lensunit_eeprom")
    camera.mirror.parent.mkdir(parents=True, exist_ok=True)
    camera.mirror.write_bytes(b"\xff" * 100)  # a mirror of the wrong size is set aside
    with lu.open(root=camera.root, writable=True):
        pass
    notices = [r for r in caplog.records if r.levelno == logging.INFO]
    assert notices and "holds 100 bytes" in notices[0].getMessage()


def test_every_c_function_is_reachable():
    import re
    from pathlib import Path
    header = Path(__file__).resolve().parents[2] / "include" / "lensunit_eeprom.h"
    if not header.exists():
        pytest.skip("no source tree")
    declared = set(re.findall(r"^\s*LENSUNIT_EEPROM_API[^(]*?([A-Za-z_]\w*)\s*\(",
                              header.read_text(), re.M))
    assert declared == set(lu.raw.PROTOTYPES)
    assert all(callable(getattr(lu.raw, name)) for name in declared)


def test_the_version_is_the_librarys():
    major, minor, patch = (int(part) for part in lu.version().split("."))
    assert lu.raw.lensunit_eeprom_get_libversion() == 258
    assert (major, minor) >= (1, 2)
