#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""lensunit-eeprom never harms a file it is given, reads its input before it
locks, and tells the truth in every state.

    safety_test.py [unittest arguments] -- TOOL_COMMAND...

Runs through the driver of cli_test.py (its Camera and ToolTest).
LENSUNIT_TEST_IO_SHIM names the preloadable shim of tests/crash, which fails
chosen file calls; the tests that need it are skipped without it.
"""
import fcntl
import json
import os
import stat
import subprocess
import threading
import time
import unittest
from pathlib import Path

import cli_test
from cli_test import IO_SHIM, TOOL, Camera, ToolTest, pattern

SIM_MCU = os.environ.get("LENSUNIT_TEST_NO_SIM_MCU") != "1"
EROFS = 30
ENOSPC = 28


def last_error(stderr):
    """The tool's JSON error object: the last line of a --json run's stderr."""
    return json.loads(stderr.decode().splitlines()[-1])


class FifoReader:
    """Reads a FIFO to its end in a thread, as a `cat FIFO` would."""

    def __init__(self, path):
        self.data = b""
        self.thread = threading.Thread(target=self._read, args=(path,), daemon=True)
        self.thread.start()

    def _read(self, path):
        with open(path, "rb") as fifo:
            self.data = fifo.read()

    def result(self):
        self.thread.join(30)
        return self.data


class OutputFiles(ToolTest):
    """backup and export write what the user names; nothing but a regular
    file is ever renamed over."""

    def setUp(self):
        super().setUp()
        self.camera = Camera(self)
        self.camera("import", "dpc", self.camera.file("dpc.bin", pattern(300, 3)))
        self.camera("commit")
        self.expected = {"backup": self.camera.node.read_bytes(), "export": pattern(300, 3)}

    def output(self, command, target, **kw):
        args = ("backup", target) if command == "backup" else ("export", "dpc", target)
        return self.camera(*args, **kw)

    def test_a_fifo_is_written_in_place(self):
        for command in ("backup", "export"):
            with self.subTest(command=command):
                fifo = self.tmpdir / f"{command}.fifo"
                os.mkfifo(fifo)
                reader = FifoReader(fifo)
                self.output(command, fifo)
                self.assertEqual(reader.result(), self.expected[command])
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    # Its reading done, the command gives the lock back before it waits for
    # the FIFO's reader.
    def test_a_fifo_waiting_for_its_reader_keeps_no_command_waiting(self):
        for command, args in (("backup", ("backup",)), ("export", ("export", "dpc"))):
            with self.subTest(command=command):
                fifo = self.tmpdir / f"{command}.wait.fifo"
                os.mkfifo(fifo)
                writer = subprocess.Popen(TOOL + [str(a) for a in self.camera.args(*args, fifo)],
                                          env=self.env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE)
                time.sleep(0.3)
                self.camera("--wait", "0", "set", "calib_temp=2")
                self.camera("discard", "--yes")
                reader = FifoReader(fifo)
                self.assertEqual(writer.wait(timeout=60), 0, writer.stderr.read())
                writer.stderr.close()
                self.assertEqual(reader.result(), self.expected[command])

    def test_standard_output_named_by_a_link_is_written_in_place(self):
        # What /dev/stdout is: a link to the descriptor, here a pipe.
        link = self.tmpdir / "stdout"
        link.symlink_to("/proc/self/fd/1")
        for command, args in (("backup", ("backup", link)), ("export", ("export", "dpc", link))):
            with self.subTest(command=command):
                result = self.camera.run(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(self.expected[command]), result.stdout[:64])
                self.assertTrue(link.is_symlink())

    # /dev/fd/1 is written through the descriptor, as cat would: at its
    # offset, so that a shell's >> appends.
    def test_a_descriptor_named_by_path_is_written_through(self):
        for command, args in (("backup", ("backup", "/dev/fd/1")),
                              ("export", ("export", "dpc", "/dev/fd/1"))):
            with self.subTest(command=command):
                log = self.tmpdir / f"{command}.log"
                log.write_bytes(b"HEAD")
                with open(log, "ab") as out:
                    result = self.camera.run(*args, stdout=out, stderr=subprocess.PIPE)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(log.read_bytes().startswith(b"HEAD" + self.expected[command]))

    @unittest.skipUnless(os.geteuid() == 0, "making a device node needs root")
    def test_a_device_node_is_written_in_place(self):
        node = self.tmpdir / "null"
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        for command in ("backup", "export"):
            with self.subTest(command=command):
                self.output(command, node)
                self.assertTrue(stat.S_ISCHR(os.lstat(node).st_mode))

    def test_a_link_to_a_regular_file_is_replaced_at_its_target(self):
        for command in ("backup", "export"):
            with self.subTest(command=command):
                target = self.tmpdir / f"{command}.target"
                target.write_bytes(b"old")
                link = self.tmpdir / f"{command}.link"
                link.symlink_to(target.name)
                self.output(command, link)
                self.assertTrue(link.is_symlink())
                self.assertEqual(target.read_bytes(), self.expected[command])

    def test_a_dangling_link_or_a_directory_is_refused(self):
        dangling = self.tmpdir / "dangling"
        dangling.symlink_to("nowhere/at/all")
        for command in ("backup", "export"):
            for target in (dangling, self.tmpdir):
                with self.subTest(command=command, target=target.name):
                    args = (command, target) if command == "backup" else (command, "dpc", target)
                    self.fails(1, *self.camera.args(*args))
                    self.assertTrue(dangling.is_symlink())

    # The commit record, the journal and the snapshot are the library's:
    # a backup onto the record would fake an interrupted commit.
    def test_the_librarys_own_files_are_refused_even_before_they_exist(self):
        self.camera("set", "serialnumber=PENDING")
        for suffix in (".committing", ".journal", ".snapshot"):
            own = Path(str(self.camera.mirror) + suffix)
            existed = own.exists()
            for command in ("backup", "export"):
                with self.subTest(file=suffix, command=command):
                    args = (command, own) if command == "backup" else (command, "dpc", own)
                    self.assertIn("will not", self.fails(2, *self.camera.args(*args)))
                    self.assertEqual(own.exists(), existed)
        self.camera("discard", "--yes")


class ImageDumps(ToolTest):
    def dump(self, size=2048):
        camera = Camera(self, size=size)
        camera("commit")
        dump = self.tmpdir / "dump.img"
        dump.write_bytes(camera.node.read_bytes())
        return dump

    # A command that waited on the dump's old inode, which another command
    # replaced by rename, must not run beside a command holding the new one.
    def test_a_lock_on_a_replaced_dump_is_taken_again_on_the_new_file(self):
        dump = self.dump()
        replacement = self.tmpdir / "replacement.img"
        replacement.write_bytes(dump.read_bytes())
        # A process lock goes with any descriptor of the file closed: none is
        # opened on the dump while it is held.
        old = open(dump, "r+b")
        fcntl.lockf(old, fcntl.LOCK_EX)  # a changing command at work
        waiting = subprocess.Popen(TOOL + ["--image", str(dump), "--wait", "20", "set",
                                           "calib_temp=41"], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.5)
        # That command's rename, and a later command holding the new file.
        new = open(replacement, "r+b")
        fcntl.lockf(new, fcntl.LOCK_EX)
        os.rename(replacement, dump)
        old.close()
        time.sleep(1.5)
        self.assertIsNone(waiting.poll(), "ran beside the holder of the new file")
        new.close()
        out, err = waiting.communicate(timeout=60)
        self.assertEqual(waiting.returncode, 0, err)
        self.assertEqual(json.loads(self.ok("--image", dump, "--json", "get", "calib_temp").stdout),
                         {"calib_temp": 41})

    def test_commands_on_one_dump_are_serial(self):
        dump = self.dump()
        fields = ("calib_temp", "focus_offset", "zoom_offset", "zoom1_offset", "zoom2_offset",
                  "image_center_x", "image_center_y")
        for round in range(5):
            wanted = {f: i * 10 + round for i, f in enumerate(fields)}
            setters = []
            for f, v in wanted.items():
                # A few ms apart: later ones start after an earlier one's rename.
                setters.append(subprocess.Popen(TOOL + ["--image", str(dump), "--wait", "60", "set",
                                                        f"{f}={v}"], env=self.env,
                                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
                time.sleep(0.003)
            for process in setters:
                self.assertEqual(process.wait(timeout=120), 0, process.stderr.read())
                process.stderr.close()
            got = json.loads(self.ok("--image", dump, "--json", "get", *fields).stdout)
            self.assertEqual(got, wanted, f"round {round}")

    def test_a_dump_without_write_permission_is_read_only(self):
        dump = self.dump()
        self.ok("--image", dump, "set", "calib_temp=5")
        before = dump.read_bytes()
        for mode in (0o444, 0o400, 0o555):
            with self.subTest(mode=oct(mode)):
                os.chmod(dump, mode)
                inode = os.stat(dump).st_ino
                result = self.tool("--image", dump, "--json", "set", "calib_temp=6")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(last_error(result.stderr)["code"], "read-only")
                self.assertEqual((dump.read_bytes(), os.stat(dump).st_ino,
                                  stat.S_IMODE(os.stat(dump).st_mode)), (before, inode, mode))
                # Reading goes on as before.
                self.ok("--image", dump, "get", "calib_temp")
        os.chmod(dump, 0o644)

    def test_batch_mcu_write_on_a_dump_needs_a_simulated_mcu(self):
        dump = self.dump()
        script = self.tmpdir / "script"
        script.write_text("set calib_temp=3\n")
        before = dump.read_bytes()
        for args in (("mcu", "write"), ("batch", "--mcu-write", "0", script)):
            with self.subTest(args=args[0]):
                self.assertIn("needs a simulated MCU",
                              self.fails(2, "--image", dump, *args))
                self.assertEqual(dump.read_bytes(), before)


class Inputs(ToolTest):
    def start(self, camera, *args, **kw):
        return subprocess.Popen(TOOL + [str(a) for a in camera.args(*args)], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)

    # A source that is slow to end keeps no other command waiting: the input
    # is read before the lock is taken.
    def test_input_is_read_before_the_lock(self):
        camera = Camera(self)
        fifo = self.tmpdir / "script.fifo"
        os.mkfifo(fifo)
        cases = [("apply", "-", b'{"calib_temp": 9}'), ("batch", fifo, b"set calib_temp=9\n")]
        for command, source, text in cases:
            with self.subTest(command=command):
                reading = self.start(camera, command, source,
                                     stdin=subprocess.PIPE if source == "-" else subprocess.DEVNULL)
                time.sleep(0.3)
                camera("--wait", "0", "show")
                camera("--wait", "0", "set", "calib_temp=1")
                if source == "-":
                    out, err = reading.communicate(text, timeout=60)
                else:
                    fifo.write_bytes(text)
                    out, err = reading.communicate(timeout=60)
                self.assertEqual(reading.returncode, 0, err)
                self.assertEqual(camera.json("get", "calib_temp"), {"calib_temp": 9})

    def test_input_past_the_bound_is_refused_unread(self):
        camera = Camera(self)
        before = camera.snapshot()
        big = b"{" + b" " * (2 << 20) + b"}"
        for args in (("apply", "-"), ("batch", "-")):
            with self.subTest(args=args):
                result = camera.run("--json", *args, input=big)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(last_error(result.stderr)["code"], "too-large")
                self.assertEqual(camera.snapshot(), before)


class TakesBackItsOwnOutput(ToolTest):
    # Bytes that are no UTF-8 (0xff, a cut sequence) and a character of the
    # escapes' own range (U+F780 stored as its bytes) survive the round trip.
    SERIAL = "A\udcffB\udcef\udc9e\udc80C\udcc3"

    def test_apply_takes_back_show_and_get_output_unchanged(self):
        source = Camera(self)
        source("set", f"serialnumber={self.SERIAL}", "site_id=Z\u00fcR", "calib_temp=4",
               "mcu_layout=extended")
        wanted = source("get", "serialnumber", "site_id", "mcu_layout").stdout
        self.assertIn("\\xff", wanted)
        for printed in (("show",), ("get", "serialnumber", "site_id", "calib_temp", "mcu_layout")):
            with self.subTest(printed=printed[0]):
                target = Camera(self)
                document = source.run("--json", *printed).stdout
                json.loads(document)  # valid JSON, valid UTF-8
                result = target.run("apply", "-", input=document)
                self.assertEqual(result.returncode, 0, result.stderr)
                if printed[0] == "show":
                    target("set", "mcu_layout=extended")  # show describes it, get sets it
                self.assertEqual(target("get", "serialnumber", "site_id", "mcu_layout").stdout,
                                 wanted)
                self.assertEqual(target.json("get", "calib_temp"), {"calib_temp": 4})


class States(ToolTest):
    # A mirror of another size holds a change no command shows or commits.
    def test_a_wrong_size_mirror_is_a_state_of_its_own(self):
        camera = Camera(self)
        camera("commit")
        camera("set", "serialnumber=LOST")
        camera.mirror.write_bytes(camera.mirror.read_bytes()[:1024])
        way_out = "'lensunit-eeprom discard --yes' removes it"
        show = camera("show").stdout
        self.assertNotIn("no changes pending", show)
        self.assertIn("holds 1024 bytes", show)
        self.assertIn(way_out, show)
        self.assertEqual(camera.json("show")["unusable_mirror"],
                         {"path": str(camera.mirror), "size": 1024})
        for args in (("diff",), ("diff", "--exit-code")):
            with self.subTest(args=args):
                result = camera.run("--json", *args)
                self.assertEqual(result.returncode, 4, result.stderr)
                error = last_error(result.stderr)
                self.assertEqual(error["code"], "unusable-mirror")
                self.assertIn("holds 1024 bytes", error["error"])
                self.assertNotIn(b"holds the mirror", result.stdout)
        verify = camera("verify").stdout
        self.assertIn("holds 1024 bytes", verify)
        self.assertIn(way_out, verify)
        self.assertEqual(camera.json("verify")["unusable_mirror"]["size"], 1024)

    def test_verify_and_map_say_which_image_they_report(self):
        camera = Camera(self)
        camera("commit")
        dump = self.tmpdir / "dump.img"
        dump.write_bytes(camera.node.read_bytes())
        camera("import", "dpc", camera.file("dpc.bin", pattern(300, 8)))
        pending = f"the mirror of {camera.node} (changes not yet committed)"
        self.assertEqual(camera("verify").stdout.splitlines()[0], f"verify: {pending}")
        self.assertTrue(camera("map").stdout.startswith(f"Map of {pending} ("))
        for command in ("verify", "map"):
            with self.subTest(command=command):
                report = camera.json(command)
                self.assertEqual((report["source"], report["path"]), ("mirror", str(camera.mirror)))
        camera("commit")
        self.assertEqual(camera("verify").stdout.splitlines()[0], f"verify: the EEPROM {camera.node}")
        self.assertEqual(camera.json("map")["source"], "eeprom")
        image = json.loads(self.ok("--image", dump, "--json", "verify").stdout)
        self.assertEqual((image["source"], image["path"]), ("image", str(dump)))


def documents(text):
    """The JSON documents printed one after another on standard output."""
    decoder, found, at = json.JSONDecoder(), [], 0
    text = text.decode() if isinstance(text, bytes) else text
    while at < len(text):
        while at < len(text) and text[at].isspace():
            at += 1
        if at < len(text):
            document, at = decoder.raw_decode(text, at)
            found.append(document)
    return found


class BatchStory(ToolTest):
    def batch(self, camera, *lines, args=(), env=None):
        script = camera.file("script", ("\n".join(lines) + "\n").encode() if lines else b"")
        return self.tool(*camera.args(*args, "batch", script), env=env)

    def closing(self, result):
        return documents(result.stdout)[-1]["batch"]

    # What the script did, one closing result: (lines, setup, status, the
    # closing text, the JSON members it must have).
    def test_one_closing_result(self):
        missing = self.tmpdir / "missing.bin"
        cases = [
            ("a failing line", ["set calib_temp=3", f"import misc {missing}", "get calib_temp"], 1,
             "batch: stopped at line 2 (3 lines, 1 run): nothing was changed",
             {"run": 1, "mirror_changed": False, "error": {"step": "line", "line": 2, "code": "io"}}),
            ("an empty script", [], 0, "batch: 0 lines run; they changed nothing",
             {"run": 0, "mirror_changed": False, "error": None}),
            ("a script that only reads", ["show", "get calib_temp", "verify"], 0,
             "batch: 3 lines run; they changed nothing",
             {"run": 3, "mirror_changed": False, "committed": False}),
            ("a changing script", ["set calib_temp=3"], 0,
             "batch: 1 line applied as one change to the mirror of {node}; run 'lensunit-eeprom "
             "commit' to write it", {"run": 1, "mirror_changed": True, "pending": True}),
        ]
        for name, lines, status, text, members in cases:
            with self.subTest(case=name):
                camera = Camera(self)
                camera("commit")
                result = self.batch(camera, *lines)
                self.assertEqual(result.returncode, status, result.stderr)
                out = result.stdout.decode()
                self.assertEqual(out.splitlines()[-1], text.format(node=camera.node))
                self.assertNotIn("run 'lensunit-eeprom commit'", out.replace(text.format(node=camera.node), ""))
                self.assertEqual(camera.mirror.exists(), members.get("mirror_changed", False))
                camera("discard", "--yes")
                closing = self.closing(self.batch(camera, *lines, args=("--json",)))
                self.assertEqual(closing["lines"], len(lines))
                for key, value in members.items():
                    self.assertEqual(closing[key], value, key)

    def test_a_dry_run_writes_nothing_and_lists_raw_changes(self):
        camera = Camera(self)
        camera("commit")
        backup = self.tmpdir / "backup.img"
        camera("backup", backup)
        image = bytearray(backup.read_bytes())
        image[1500:1504] = b"RAW!"  # bytes no field or block describes
        backup.write_bytes(image)
        out = self.tmpdir / "exported.bin"
        lines = [f"restore --yes {backup}", "export param " + str(out), "set calib_temp=3"]
        before = camera.snapshot()
        text = self.batch(camera, *lines, args=("--dry-run",)).stdout.decode()
        self.assertRegex(text, r"\n  bytes 1500\.\.1503 +as the EEPROM -> 4 bytes changed\n")
        self.assertIn(f"would export 524 bytes of the param block to {out}", text)
        self.assertTrue(text.endswith("batch: dry run of 3 lines: nothing was written\n"), text)
        closing = self.closing(self.batch(camera, *lines, args=("--json", "--dry-run")))
        self.assertIn({"name": "bytes 1500..1503", "from": "as the EEPROM", "to": "4 bytes changed",
                       "offset": 1500, "length": 4}, closing["changes"])
        self.assertEqual((closing["dry_run"], closing["mirror_changed"]), (True, False))
        self.assertFalse(out.exists())
        self.assertEqual(camera.snapshot(), before)

    @unittest.skipUnless(SIM_MCU, "needs the simulated MCU")
    def test_mcu_write_and_commit_are_in_the_json_result(self):
        camera = Camera(self)
        closing = self.closing(self.batch(camera, "set calib_temp=12",
                                          args=("--json", "--mcu-write", "0", "--commit")))
        self.assertEqual((closing["mirror_changed"], closing["mcu_written"], closing["committed"],
                          closing["pending"], closing["error"]), (True, True, True, False, None))
        self.assertTrue(camera.json("mcu", "read")["in_step"])

    @unittest.skipUnless(IO_SHIM, "needs the io shim")
    def test_a_failed_commit_says_the_part_may_be_partly_written(self):
        camera = Camera(self)
        camera("commit")
        env = self.shim_env(camera, fail_call="write", fail_suffix="/eeprom", fail_error=5)
        result = self.batch(camera, "set serialnumber=TORN", args=("--commit",), env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"the commit failed: {camera.node} may be partly written; "
                      "'lensunit-eeprom commit' finishes it", result.stdout.decode())
        self.assertTrue(camera.mirror.exists())
        camera("commit")
        self.assertEqual(camera.json("get", "serialnumber"), {"serialnumber": "TORN"})

    # After a cut-short commit, a change whose image the record cannot be
    # made to name is refused: made all the same, the next commit would take
    # the whole image it wrote for a torn one.
    @unittest.skipUnless(IO_SHIM, "needs the io shim")
    def test_a_change_the_interrupted_commits_record_cannot_name_is_refused(self):
        good = self.tmpdir / "good.img"
        cases = [  # the change, the record's write error, the code it fails with
            ("import --replace",
             lambda c: ["import", "--replace", "misc", c.file("new.bin", pattern(30, 2))],
             EROFS, "read-only"),
            ("set", lambda c: ["set", "calib_temp=9"], ENOSPC, "io"),
            ("batch", lambda c: ["batch", c.file("lines", b"set calib_temp=9\nremove misc\n")],
             ENOSPC, "io"),
            ("restore", lambda c: ["restore", "--yes", good], EROFS, "read-only"),
        ]
        for name, change, error, code in cases:
            with self.subTest(case=name):
                camera = Camera(self)
                camera("backup", good)
                camera("import", "misc", camera.file("misc.bin", pattern(20, 1)))
                camera("commit")
                torn = self.shim_env(camera, fail_call="write", fail_suffix="/eeprom", fail_error=5)
                cut = self.batch(camera, "set serialnumber=CUT", args=("--commit",), env=torn)
                self.assertEqual(cut.returncode, 1, cut.stderr)
                record = Path(str(camera.mirror) + ".committing")
                self.assertTrue(record.exists())
                mirror = camera.mirror.read_bytes()
                full = self.shim_env(camera, fail_call="write", fail_contains=".committing.tmp",
                                     fail_error=error)
                result = self.tool(*camera.args("--json", *change(camera)), env=full)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(last_error(result.stderr)["code"], code, result.stderr)
                self.assertEqual(camera.mirror.read_bytes(), mirror)
                camera("commit")
                self.assertFalse(record.exists())
                self.assertEqual(camera.node.read_bytes()[:len(mirror)], mirror)


def json_lines(text):
    """Each line of text as a JSON object; fails on a line that is not one."""
    return [json.loads(line) for line in text.decode().splitlines()]


class Messages(ToolTest):
    def unreadable_mcu(self, camera):
        self.env["LENSUNIT_COMM_SIM_STATE"] = str(camera.dir / "sim")  # a directory
        (camera.dir / "sim").mkdir(exist_ok=True)

    def test_with_json_the_librarys_lines_are_objects_on_standard_error(self):
        camera = Camera(self)
        camera("commit")
        camera.mirror.write_bytes(camera.node.read_bytes()[:1024])
        result = camera.run("--json", "show")
        self.assertEqual(result.returncode, 0, result.stderr)
        json.loads(result.stdout)
        lines = json_lines(result.stderr)
        self.assertTrue(lines)
        for line in lines:
            self.assertEqual(set(line), {"library", "level"})
            self.assertEqual(line["level"], "notice")
            self.assertIn("holds 1024 bytes", line["library"])
        if SIM_MCU:
            camera.mirror.unlink()
            self.unreadable_mcu(camera)
            script = camera.file("script", b"set calib_temp=3\n")
            result = camera.run("--json", "batch", "--mcu-write", "0", script)
            self.assertEqual(result.returncode, 1, result.stderr)
            lines = json_lines(result.stderr)
            self.assertEqual(lines[0], {"library": "Failed to read data from MCU eeprom",
                                        "level": "error"})
            self.assertEqual(lines[-1]["code"], "mcu")

    def test_quiet_leaves_out_the_advice(self):
        camera = Camera(self)
        camera("import", "misc", camera.file("misc.bin", pattern(20, 1)))
        camera("commit")
        good = self.tmpdir / "good.img"
        camera("backup", good)
        (self.tmpdir / "cal.json").write_text('{"calib_temp": 6}')
        cases = [("set", "calib_temp=5"), ("apply", self.tmpdir / "cal.json"),
                 ("import", "--replace", "misc", camera.file("new.bin", pattern(30, 2))),
                 ("remove", "misc"),
                 ("restore", good), ("format", "--yes")]
        for args in cases:
            with self.subTest(args=args[0]):
                self.assertIn("commit'", camera(*args).stdout)
                camera("discard", "--yes")
                self.assertNotIn("commit'", camera("--quiet", *args).stdout)
                camera("discard", "--yes")

    @unittest.skipUnless(SIM_MCU, "needs the simulated MCU")
    def test_a_commit_whose_mcu_cannot_be_read_warns_with_the_cause(self):
        camera = Camera(self)
        self.unreadable_mcu(camera)
        result = camera.run("commit")
        self.assertEqual(result.returncode, 0, result.stderr)
        # The library's line is the cause, with the line after it that names
        # where on the bus the MCU failed.
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(
            "lensunit-eeprom: warning: the commit is done, but the MCU (dev 0) "
            "could not be checked: Failed to read data from MCU eeprom; MCU failure: adapter "),
            lines)
        self.assertFalse(camera.mirror.exists())

    def test_a_change_whose_report_cannot_be_written_says_it_was_stored(self):
        camera = Camera(self)
        with open("/dev/full", "wb") as full:
            result = camera.run("set", "calib_temp=5", stdout=full, stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 1)
        self.assertIn("the change was made and stored all the same", result.stderr.decode())
        self.assertEqual(camera.json("get", "calib_temp"), {"calib_temp": 5})


class CodesAndLocks(ToolTest):
    # Readers share the EEPROM: beside a reader's shared lock they run at once.
    def test_diff_and_mcu_reads_share_the_lock(self):
        camera = Camera(self)
        cases = [("diff",)] + ([("mcu", "read"), ("mcu", "magic")] if SIM_MCU else [])
        with open(camera.node, "rb") as held:
            fcntl.lockf(held, fcntl.LOCK_SH)  # as a reader holds it
            for case in cases:
                with self.subTest(case=case):
                    camera("--wait", "0", *case)
            self.fails(3, *camera.args("--wait", "0", "set", "calib_temp=1"))

    def test_an_unformatted_part_is_not_formatted_everywhere(self):
        camera = Camera(self, formatted=False)
        for args in (("export", "dpc"), ("export", "param"), ("checksum", "dpc"), ("verify",),
                     ("set", "calib_temp=1")):
            with self.subTest(args=args):
                result = camera.run("--json", *args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(last_error(result.stderr)["code"], "not-formatted")

    @unittest.skipUnless(IO_SHIM, "needs the io shim")
    def test_a_read_only_node_or_persistent_directory_gives_read_only(self):
        camera = Camera(self)
        cases = [  # the change, and which file refuses it
            (("set", "calib_temp=2"), "rename", "persistent"),
            (("commit",), "write", "eeprom"),
        ]
        for args, call, where in cases:
            with self.subTest(args=args):
                if args == ("commit",):
                    camera("set", "calib_temp=3")
                env = self.shim_env(camera, fail_call=call, fail_contains=where, fail_error=EROFS)
                result = self.tool(*camera.args("--json", *args), env=env)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(last_error(result.stderr)["code"], "read-only", result.stderr)

    def test_sim_create_bounds_the_size(self):
        for size in ("2147483647", "16777216", "524288", "3000", "512"):
            with self.subTest(size=size):
                target = self.tmpdir / f"cam-{size}"
                self.fails(2, "sim", "create", target, "--size", size)
                self.assertFalse(target.exists())
        self.ok("sim", "create", self.tmpdir / "largest", "--size", str(256 * 1024))


if __name__ == "__main__":
    cli_test.main("safety_test.py", "__main__")
