#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""lensunit-eeprom's reading commands, which start read-only sessions: no file
left behind, backup's source, what an interrupted commit leaves told, and the
progress line of whole-part steps.

    read_only_test.py [unittest arguments] -- TOOL_COMMAND...

Runs through the driver of cli_test.py (its Camera and ToolTest).
"""
import json
import subprocess
import unittest

import cli_test
from cli_test import IO_SHIM, SIM_MCU, Camera, ToolTest, on_terminal, pattern

ENOSPC = 28


def reading_commands(camera, out):
    """Every command that only reads, with the arguments it needs."""
    commands = [("show",), ("--json", "show"), ("get", "serialnumber"), ("dump",), ("stat",),
                ("map",), ("verify",), ("export", "dpc", out), ("export", "param", out),
                ("checksum", "dpc"), ("diff",), ("backup", out),
                ("backup", "--from", "eeprom", out)]
    if SIM_MCU:
        commands += [("mcu", "read"), ("mcu", "magic")]
    return commands


def persistent(camera):
    return sorted(p.name for p in (camera.dir / "lib/persistent").iterdir())


def calibrated(test, size=2048):
    camera = Camera(test, size=size)
    camera("set", "serialnumber=RO0001", "calib_temp=25")
    camera("import", "dpc", camera.file("dpc.bin", pattern(300, 3)))
    camera("import", "misc", camera.file("misc.bin", pattern(200, 4)))
    camera("commit")
    return camera


class NoFileLeft(ToolTest):
    def test_no_reading_command_makes_or_changes_a_file(self):
        camera = calibrated(self)
        out = self.tmpdir / "out.bin"
        for pending in (False, True):
            if pending:
                camera("set", "site_id=PEND")
            for args in reading_commands(camera, out):
                with self.subTest(args=args, pending=pending):
                    before = (persistent(camera), camera.snapshot())
                    camera(*args)
                    self.assertEqual((persistent(camera), camera.snapshot()), before)
        self.assertEqual(persistent(camera),
                         ["eeprom-2.dat", "eeprom-2.dat.ranges", "eeprom-2.dat.snapshot"])

    def test_two_reading_commands_at_once_leave_nothing(self):
        camera = calibrated(self)
        for round in range(100):
            readers = [subprocess.Popen(TOOL_ARGS(camera, *args), env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                       for args in (("show",), ("--json", "get", "serialnumber"))]
            outputs = [process.communicate(timeout=120) for process in readers]
            for process, (out, err) in zip(readers, outputs):
                self.assertEqual(process.returncode, 0, err.decode())
            self.assertEqual(json.loads(outputs[1][0]), {"serialnumber": "RO0001"})
            self.assertEqual(persistent(camera), [], f"round {round}")


def TOOL_ARGS(camera, *args):
    return cli_test.TOOL + [str(a) for a in camera.args(*args)]


class BackupSource(ToolTest):
    def test_from_names_what_is_copied(self):
        camera = calibrated(self)
        camera("set", "serialnumber=PENDING")
        out = self.tmpdir / "backup.img"
        cases = [((), "mirror", camera.mirror), (("--from", "mirror"), "mirror", camera.mirror),
                 (("--from", "eeprom"), "eeprom", camera.node)]
        for options, source, path in cases:
            with self.subTest(options=options):
                report = camera.json("backup", *options, out)
                self.assertEqual((report["source"], report["path"]), (source, str(path)))
                self.assertEqual(out.read_bytes(), path.read_bytes())
                said = camera("backup", *options, out).stdout
                self.assertIn(f"the {'mirror' if source == 'mirror' else 'EEPROM'} {path}", said)
        self.assertNotEqual(camera.node.read_bytes(), camera.mirror.read_bytes())
        camera("commit")  # in step: the mirror is gone, both copy the part
        for options in ((), ("--from", "eeprom")):
            self.assertEqual(camera.json("backup", *options, out)["source"], "eeprom")
            self.assertEqual(out.read_bytes(), camera.node.read_bytes())

    @unittest.skipUnless(IO_SHIM, "needs the io shim")
    def test_a_store_left_half_written_beside_its_journal_is_backed_up_whole(self):
        camera = Camera(self)
        camera("set", "serialnumber=HALF01")
        camera("import", "dpc", camera.file("dpc.bin", pattern(300, 6)))
        camera("commit")
        camera("set", "site_id=PEND")
        # The store of a misc block past what the mirror read from the part
        # writes the header in place, then the parameter block fails: the
        # journal holds the whole change, the mirror 0xFF where the block goes.
        env = self.shim_env(camera, fail_call="write", fail_suffix=camera.mirror.name, fail_nth=2,
                            fail_error=ENOSPC)
        misc = camera.file("misc.bin", pattern(120, 7))
        result = camera.run("import", "misc", misc, env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("No space left on device", result.stderr.decode())
        journal = camera.mirror.with_name(camera.mirror.name + ".journal")
        self.assertTrue(journal.exists())
        backup = self.tmpdir / "backup.img"
        self.assertIn("changes not yet committed", camera("backup", backup).stdout)
        self.assertTrue(journal.exists())  # read-only: the next changing opener replays it
        self.assertIn("misc     ok", self.ok("--image", backup, "verify").stdout)
        camera("commit")
        self.assertEqual(backup.read_bytes(), camera.node.read_bytes())
        self.assertEqual(camera("get", "site_id").stdout, "PEND\n")

    def test_a_bad_source_is_a_usage_error(self):
        camera = calibrated(self)
        out = self.tmpdir / "backup.img"
        self.assertIn("expected eeprom or mirror",
                      self.fails(2, *camera.args("backup", "--from", "node", out)))
        self.assertIn("does not take --from", self.fails(2, *camera.args("show", "--from", "eeprom")))
        self.assertFalse(out.exists())


class InterruptedCommit(ToolTest):
    def record(self, camera):
        path = camera.dir / "lib/persistent/eeprom-2.dat.committing"
        path.write_text("a commit of this mirror to the EEPROM has begun\n")
        return path

    def test_show_diff_and_dump_say_the_part_may_be_partly_written(self):
        camera = calibrated(self)
        camera("set", "site_id=HALF")
        self.record(camera)
        partly = f"an interrupted commit may have left {camera.node} partly written"
        finish = "'lensunit-eeprom commit' finishes it"
        for command in ("show", "diff"):
            with self.subTest(command=command):
                said = camera(command).stdout
                self.assertIn(partly, said)
                self.assertIn(finish, said)
                quiet = camera("--quiet", command).stdout
                self.assertIn(partly, quiet)
                self.assertNotIn(finish, quiet)
                self.assertTrue(camera.json(command)["interrupted_commit"])
        self.assertIn("Interrupted commit: the EEPROM may be partly written; a commit of the "
                      "mirror finishes it", camera("dump").stdout)
        camera("commit")  # the commit finishes it and removes the record
        self.assertNotIn("interrupted", camera("show").stdout)
        self.assertFalse(camera.json("show")["interrupted_commit"])

    def test_a_commit_of_an_image_the_record_does_not_name_fails_until_a_restore(self):
        camera = calibrated(self)
        backup = self.tmpdir / "backup.img"
        camera("backup", backup)
        camera("set", "site_id=HALF")
        record = self.record(camera)
        # The record of a commit cut short names its image; this is another.
        record.write_text("a commit of this mirror to the EEPROM has begun\n"
                          "image " + "0" * 32 + " dpc=- acc-cal=- misc=-\n")
        said = self.fails(1, *camera.args("commit"))
        self.assertIn("is not the one it was writing (the header and parameter block differ", said)
        self.assertIn("restore a backup (or import the block again) and commit", said)
        result = self.tool(*camera.args("--json", "commit"))
        error = json.loads(result.stderr.decode().splitlines()[-1])
        self.assertEqual((result.returncode, error["code"]), (1, "interrupted-commit"))
        self.assertTrue(record.exists())
        said = self.fails(1, *camera.args("discard", "--yes"))
        self.assertIn("'lensunit-eeprom restore FILE' puts a backup back first), and "
                      "'lensunit-eeprom discard --force' drops the mirror all the same", said)
        camera("restore", "--yes", backup)
        camera("commit")
        self.assertFalse(record.exists())
        self.assertEqual(camera.node.read_bytes(), backup.read_bytes())

    def test_show_after_a_forced_discard_says_the_part_may_be_torn(self):
        camera = calibrated(self)
        self.record(camera)  # the record without a mirror, as a forced discard leaves it
        said = camera("show").stdout
        self.assertIn(f"an interrupted commit may have left {camera.node} torn: its blocks may not "
                      "match their checksums", said)
        self.assertIn("'lensunit-eeprom verify' checks them; 'lensunit-eeprom restore FILE' puts "
                      "a backup back", said)
        self.assertNotIn("verify' checks", camera("--quiet", "show").stdout)
        self.assertIn("its blocks may not match their checksums", camera("dump").stdout)


class Progress(ToolTest):
    """The progress line goes to standard error, on a terminal only."""

    def on_terminal(self, camera, *args):
        result, said = on_terminal(
            lambda tty: self.tool(*camera.args(*args), stderr=tty, stdout=subprocess.PIPE))
        self.assertEqual(result.returncode, 0, args)
        return said

    def test_whole_part_steps_of_a_large_part_draw_a_line(self):
        camera = Camera(self, size=0x20000, formatted=False)
        # The mirror of a part never formatted is made from its first 688 bytes.
        self.assertNotIn("131072", self.on_terminal(camera, "format", "--yes"))
        cases = [(("commit", "--full"), "writing the whole EEPROM and reading it back"),
                 (("backup", self.tmpdir / "b.img"), "backing up the EEPROM")]
        for args, step in cases:
            with self.subTest(args=args):
                said = self.on_terminal(camera, *args)
                self.assertRegex(said, rf"\rlensunit-eeprom: {step}:   0% 0 of 131072 bytes, ")
                self.assertRegex(said, rf"\rlensunit-eeprom: {step}: 100% 131072 of 131072 bytes, "
                                       r"(-|[0-9.]+ [KM]iB/s), (-|[0-9]+ s) left")
                self.assertTrue(said.endswith("\r\n"), repr(said[-40:]))

    def test_no_line_off_a_terminal_with_json_quiet_or_a_small_part(self):
        large = Camera(self, size=0x20000, formatted=False)
        small = Camera(self, size=2048, formatted=False)
        out = self.tmpdir / "b.img"
        for camera, args in ((large, ("--json", "format", "--yes")),
                             (large, ("--quiet", "commit", "--full")),
                             (large, ("--quiet", "backup", out)),
                             (small, ("format", "--yes")), (small, ("commit", "--full"))):
            with self.subTest(size=camera.size, args=args):
                self.assertEqual(self.on_terminal(camera, *args), "")
        for args in (("format", "--yes"), ("commit", "--full"), ("backup", out)):
            with self.subTest(args=args, terminal=False):
                self.assertEqual(large.run(*args).stderr, b"")

    def test_quiet_drops_the_advice_lines_and_keeps_the_state(self):
        camera = Camera(self, formatted=False)
        cases = [(("show",), "  not formatted", " (run 'lensunit-eeprom format')")]
        self.assert_advice(camera, cases)
        camera("format", "--yes")
        camera("set", "calib_temp=30")
        cases = [(("show",), "holds changes not yet committed, shown here\n",
                  "  'lensunit-eeprom commit' writes them to the EEPROM")]
        if SIM_MCU:
            cases.append((("mcu", "read"), "(changes not yet committed)", ": 'lensunit-eeprom mcu write'"))
        self.assert_advice(camera, cases)
        if SIM_MCU:
            warned = camera.run("--quiet", "commit").stderr.decode()
            self.assertIn("warning: the MCU (dev 0) differs from the committed values", warned)
            self.assertNotIn("brings it in step", warned)

    def assert_advice(self, camera, cases):
        for args, state, advice in cases:
            with self.subTest(args=args):
                self.assertIn(state + advice, camera(*args).stdout)
                quiet = camera("--quiet", *args).stdout
                self.assertIn(state, quiet)
                self.assertNotIn(advice, quiet)

if __name__ == "__main__":
    cli_test.main("read_only_test.py", module="__main__")
