#!/usr/bin/env python3
"""lensunit-eeprom's commands for the factory line: backup, restore, apply.

    factory_test.py [unittest arguments] -- TOOL_COMMAND...

Runs through the driver of cli_test.py (its Camera and ToolTest).
"""
import json
import sys
import unittest

import cli_test
from cli_test import Camera, ToolTest, pattern


class Backup(ToolTest):
    def test_backup_names_its_source_and_makes_no_mirror(self):
        camera = Camera(self)
        camera("import", "dpc", camera.file("dpc.bin", pattern(300, 1)))
        camera("commit")
        out = self.tmpdir / "backup.img"
        report = camera.json("backup", out)
        self.assertEqual((report["source"], report["bytes"]), ("eeprom", 2048))
        self.assertEqual(out.read_bytes(), camera.node.read_bytes())
        self.assertFalse(camera.mirror.exists())
        camera("set", "serialnumber=PENDING")
        self.assertIn("the mirror", camera("backup", out).stdout)
        self.assertEqual(out.read_bytes(), camera.mirror.read_bytes())
        self.assertNotEqual(out.read_bytes(), camera.node.read_bytes())
        dump = self.tmpdir / "dump.img"
        dump.write_bytes(camera.node.read_bytes())
        self.assertIn("the image file", self.ok("--image", dump, "backup", out).stdout)
        self.assertEqual(out.read_bytes(), dump.read_bytes())
        self.assertEqual(sorted(p.name for p in self.tmpdir.iterdir()), ["backup.img", "dump.img"])
        self.fails(1, *camera.args("backup", self.tmpdir))
        self.fails(2, *camera.args("backup"))

    def test_restore_puts_the_image_back_for_commit(self):
        camera = Camera(self)
        camera("set", "serialnumber=GOOD", "calib_temp=21")
        camera("import", "dpc", camera.file("dpc.bin", pattern(300, 2)))
        camera("commit")
        good = self.tmpdir / "good.img"
        camera("backup", good)
        camera("set", "serialnumber=BAD")
        camera("commit")
        camera("format", "--yes")
        node_before = camera.node.read_bytes()
        text = camera("restore", good).stdout
        self.assertIn("commit", text)
        self.assertIn("dpc      ok", text)
        self.assertEqual(camera.mirror.read_bytes(), good.read_bytes())
        self.assertEqual(camera.node.read_bytes(), node_before)
        camera("commit")
        self.assertEqual(camera.node.read_bytes(), good.read_bytes())
        self.assertEqual(camera("get", "serialnumber", "calib_temp").stdout, "GOOD\n21\n")
        dump = self.tmpdir / "dump.img"
        dump.write_bytes(b"\xff" * 2048)
        report = json.loads(self.ok("--image", dump, "--json", "restore", good).stdout)
        self.assertEqual((report["into"], report["verify"]["ok"]), ("image", True))
        self.assertEqual(dump.read_bytes(), good.read_bytes())

    def test_restore_refusals_change_nothing(self):
        camera = Camera(self)
        camera("set", "site_id=KEEP")
        before = camera.snapshot()
        erased = camera.file("erased.img", b"\xff" * 2048)
        cases = [
            (1, camera.file("short.img", b"\xff" * 2047)),
            (1, camera.file("long.img", b"\xff" * 4096)),
            (1, camera.dir / "missing.img"),
            (1, camera.dir / "sim"),
            (2, erased),
        ]
        for status, file in cases:
            with self.subTest(file=file.name):
                self.fails(status, *camera.args("restore", file), stdin=cli_test.subprocess.DEVNULL)
                self.assertEqual(camera.snapshot(), before)
        camera("restore", erased, "--yes")
        self.assertEqual(camera.mirror.read_bytes(), erased.read_bytes())

    def test_restore_reports_blocks_that_do_not_match(self):
        camera = Camera(self)
        camera("import", "dpc", camera.file("dpc.bin", pattern(300, 3)))
        camera("import", "misc", camera.file("misc.bin", pattern(40, 4)))
        image = bytearray(camera.image())
        image[700] ^= 0x01
        damaged = camera.file("damaged.img", bytes(image))
        result = camera.run("--json", "restore", damaged)
        self.assertEqual(result.returncode, 1)
        report = json.loads(result.stdout)
        self.assertEqual([b["match"] for b in report["verify"]["blocks"]], [False, True])
        self.assertEqual(camera.mirror.read_bytes(), bytes(image))


if __name__ == "__main__":
    if "--" not in sys.argv:
        sys.exit("usage: factory_test.py [unittest arguments] -- TOOL_COMMAND...")
    split = sys.argv.index("--")
    cli_test.TOOL[:] = sys.argv[split + 1:]
    unittest.main(argv=sys.argv[:split])
