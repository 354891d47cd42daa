# SPDX-License-Identifier: MIT
"""A calibration through the Python interface on a simulated camera: fields,
blocks as bytes, store, commit, transactions, the lock and the MCU."""

from __future__ import annotations

import hashlib
import os

import pytest

import lensunit_eeprom as lu


def calibrate(e: lu.Eeprom, dpc: bytes) -> None:
    e.format()
    e.fields.serialnumber = "LU0001"
    e.fields.focus_offset = -12
    e.fields.optics = "h46"
    e.fields.dpc_data_format = 2
    assert e.import_block("dpc", dpc) == len(dpc)


def test_a_calibration_reaches_the_eeprom_and_reads_back(camera):
    dpc = bytes(range(256)) * 2
    with lu.open(root=camera.root, writable=True) as e:
        calibrate(e, dpc)
        e.fields.zoom_offset = -1  # -1 is the unset value
        e.fields.calib_temp = 25
        e.fields.calib_temp = None
        report = e.commit()  # stores first
        assert isinstance(report, lu.CommitReport)
        assert report.verified and report.bytes_written > 0 and report.total_size == 2048
    assert not camera.mirror.exists()
    with lu.open(root=camera.root) as e:
        f = e.fields
        assert (f.serialnumber, f.focus_offset, f.optics, f.optics_index) == ("LU0001", -12, "h46", 11)
        assert (f.zoom_offset, f.calib_temp, f.site_id, f.misc_data_format) == (None,) * 4
        assert f.dpc_data_format == 2 and f.mcu_layout == lu.MCU_LAYOUT_BASIC
        assert e.export_block("dpc") == dpc
        assert e.export_block("misc") == b""
        assert e.checksum("dpc") == hashlib.md5(dpc).hexdigest()
        assert e.verify_blocks().ok
        assert e.header_version == 0x0102
    assert camera.tool("--image", str(camera.node), "get", "serialnumber").stdout.strip() == "LU0001"


def test_one_session_per_process_naming_the_open_one(camera):
    with lu.open(root=camera.root, writable=True) as e:
        for writable in (False, True):
            with pytest.raises(lu.BadArgumentError) as refused:
                lu.open(bus=3, root=camera.root, writable=writable)
            assert "read-write session of bus 2 is open in this process already" in str(refused.value)
    assert e.closed
    with pytest.raises(lu.NotInitialisedError):
        e.store()
    with lu.open(root=camera.root):
        pass


def test_a_transaction_ends_with_its_block_and_aborts_on_an_exception(camera):
    with lu.open(root=camera.root, writable=True) as e:
        e.format()
        before = camera.mirror.read_bytes()
        with pytest.raises(RuntimeError):
            with e.transaction():
                e.fields.serialnumber = "TX1"
                e.store()
                raise RuntimeError("station stopped")
        assert not lu.raw.lensunit_eeprom_transaction_open()
        assert e.fields.serialnumber is None and camera.mirror.read_bytes() == before
        with e.transaction() as t:
            e.fields.serialnumber = "TX2"
            e.import_block("misc", b"m" * 40)
            e.store()
            assert camera.mirror.read_bytes() == before
        assert not t.open
        assert camera.tool("get", "serialnumber").stdout.strip() == "TX2"


def test_a_conflict_is_its_own_class_and_nothing_is_written(camera):
    with lu.open(root=camera.root, writable=True) as e:
        e.format()
        camera.tool("set", "serialnumber=OTHER")  # another program, meanwhile
        e.fields.site_id = "ZRH"
        with pytest.raises(lu.ConflictError) as caught:
            e.store()
        assert caught.value.code == 4 and caught.value.name == "conflict"
        assert any("changed by another program" in line for line in caught.value.lines)
        with pytest.raises(lu.ConflictError):
            with e.transaction():
                e.store()
        assert not lu.raw.lensunit_eeprom_transaction_open()
    assert camera.tool("get", "serialnumber").stdout.strip() == "OTHER"


def test_a_busy_camera_is_its_own_class_and_the_lock_is_given_back(camera, tmp_path):
    import subprocess
    import sys
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, lensunit_eeprom as lu\n"
         f"with lu.open(root={str(camera.root)!r}, writable=True) as e, e.lock():\n"
         "    print('held', flush=True); sys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(lu.BusyError) as caught:
            lu.open(root=camera.root, writable=True, lock_timeout=0)
        assert caught.value.name == "busy" and caught.value.lines
    finally:
        holder.communicate("")
    assert holder.returncode == 0
    with lu.open(root=camera.root, writable=True, lock_timeout=0) as e:
        with e.lock():
            e.format()
        e.fields.calib_temp = 3
        e.store()


def test_a_forked_child_may_not_use_its_parents_session(camera):
    with lu.open(root=camera.root, writable=True) as e:
        e.format()
        pid = os.fork()
        if pid == 0:
            try:
                e.fields.calib_temp = 1
            except lu.NotInitialisedError as refused:
                ok = "belongs to process" in str(refused)
            else:
                ok = False
            e.close()  # releases nothing of the parent's
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        e.fields.calib_temp = 2
        e.store()
        assert not e.closed


def test_the_mcu_is_written_from_the_fields(camera):
    with lu.open(root=camera.root, writable=True) as e:
        e.format()
        e.fields.focus_offset = -2
        e.fields.zoom_offset = 7
        e.mcu_write(0)
        values = e.mcu_read(0)
        assert (values.focus_offset, values.zoom_offset) == (-2, 7)


def test_blocks_are_replaced_removed_and_verified(camera):
    with lu.open(root=camera.root, writable=True) as e:
        e.format()
        e.import_block("dpc", b"a" * 100)
        e.import_block("acc-cal", b"b" * 50)
        e.store()
        with pytest.raises(lu.BlockPresentError):
            e.import_block("dpc", b"c")
        assert e.replace_block("dpc", b"d" * 30) == 30
        e.remove_block("acc_cal")
        e.store()
        assert e.export_block("dpc") == b"d" * 30 and e.export_block("acc-cal") == b""
        report = e.verify_blocks()
        assert [b.state for b in report.blocks] == ["match", "absent", "absent"]
        data = bytearray(camera.mirror.read_bytes())
        data[700] ^= 0xFF
        camera.mirror.write_bytes(bytes(data))
        with pytest.raises(lu.VerifyMismatchError) as caught:
            e.verify_blocks()
        assert caught.value.report.blocks[0].state == "mismatch"


def test_blocks_pass_without_memfd_through_an_unlinked_temporary(camera, monkeypatch):
    def no_memfd(*_args):
        raise OSError(38, "Function not implemented")
    monkeypatch.setattr(os, "memfd_create", no_memfd)
    with lu.open(root=camera.root, writable=True) as e:
        e.format()
        assert e.import_block("misc", b"z" * 70) == 70
        e.store()
        assert e.export_block("misc") == b"z" * 70
