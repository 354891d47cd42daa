#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""lensunit-eeprom's commands for the factory line: backup, restore, apply.

    factory_test.py [unittest arguments] -- TOOL_COMMAND...

Runs through the driver of cli_test.py (its Camera and ToolTest).
"""
import json
import sys
import unittest
from pathlib import Path

import cli_test
from cli_test import FIELDS, Camera, ToolTest, pattern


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
        self.assertEqual(list(self.tmpdir.parent.glob(self.tmpdir.name + ".tmp*")), [])
        self.fails(2, *camera.args("backup"))

    def test_backup_to_standard_output(self):
        camera = Camera(self)
        camera("set", "serialnumber=PIPED")
        result = camera.run("backup", "-", cwd=self.tmpdir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, camera.mirror.read_bytes())
        self.assertEqual(list(self.tmpdir.iterdir()), [])

    # Output aimed at the bytes it comes from would replace them: a dump with
    # a 300-byte block, the node or the mirror with a copy of themselves.
    def test_output_onto_the_image_itself_is_refused(self):
        camera = Camera(self)
        camera("import", "dpc", camera.file("dpc.bin", pattern(300, 5)))
        camera("commit")
        dump = camera.file("dump.img", camera.node.read_bytes())
        camera("set", "serialnumber=PENDING")
        snapshot_file = Path(str(camera.mirror) + ".snapshot")
        cases = [
            ("--image", dump, "export", "dpc", dump),
            ("--image", dump, "backup", dump),
            *[camera.args(command, *kind, target)
              for command, kind in (("export", ("dpc",)), ("backup", ()))
              for target in (camera.node, camera.mirror, snapshot_file)],
        ]
        for args in cases:
            with self.subTest(args=args[-3:]):
                before = (dump.read_bytes(), camera.snapshot(), snapshot_file.read_bytes())
                message = self.fails(2, *args)
                self.assertIn("will not ", message)
                self.assertEqual((dump.read_bytes(), camera.snapshot(), snapshot_file.read_bytes()),
                                 before)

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
        self.assertEqual(result.returncode, 4)
        report = json.loads(result.stdout)
        self.assertEqual([b["match"] for b in report["verify"]["blocks"]], [False, True])
        self.assertEqual(camera.mirror.read_bytes(), bytes(image))


class Apply(ToolTest):
    def test_another_cameras_show_applies_in_one_step(self):
        source, target = Camera(self), Camera(self)
        source("set", *(f"{name}={value}" for name, value in FIELDS.items()))
        show = source("--json", "show").stdout
        self.assertEqual(json.loads(show)["format"], 1)
        before = target.node.read_bytes()
        text = target("apply", "-", input=show.encode()).stdout
        self.assertIn(f"applied {len(FIELDS)} fields", text)
        self.assertIn("commit", text)
        self.assertEqual(target.json("get", *FIELDS), FIELDS)
        self.assertEqual(target.node.read_bytes(), before)  # the mirror took it
        dump = self.tmpdir / "dump.img"
        dump.write_bytes(Camera(self).image())
        document = source.file("show.json", show.encode())
        self.ok("--image", dump, "apply", document)
        self.assertEqual(json.loads(self.ok("--image", dump, "--json", "get", *FIELDS).stdout), FIELDS)

    def test_a_rigs_plain_object(self):
        camera = Camera(self)
        camera("set", "serialnumber=KEEP", "calib_temp=3")
        rig = {"focus_offset": -7, "calib_temp": 24, "optics": "w8317", "optics_index": 10,
               "site_id": None}
        report = camera.json("apply", camera.file("rig.json", json.dumps(rig).encode()))
        self.assertEqual(report["applied"], {"focus_offset": -7, "calib_temp": 24, "optics": "w8317"})
        self.assertEqual(camera("get", "serialnumber", "calib_temp", "optics").stdout, "KEEP\n24\nw8317\n")
        self.assertEqual(camera.json("show")["mcu_layout"], "basic")

    def test_every_problem_reported_and_nothing_changed(self):
        camera = Camera(self)
        camera("set", "serialnumber=OLD", "calib_temp=5")
        before = camera.snapshot()
        cases = [
            ({"nosuch": 1}, ["nosuch: unknown"]),
            ({"size": 2048, "mcu_marker": 1}, ["size: read-only", "mcu_marker: read-only"]),
            ({"optics_index": 3}, ["optics_index: read-only"]),
            ({"optics": "h46", "optics_index": 3}, ["optics_index: read-only"]),
            ({"serialnumber": 7, "calib_temp": "7", "focus_offset": 1.5},
             ["serialnumber: expected a string", "calib_temp: expected a whole number",
              "focus_offset: expected a whole number"]),
            ({"zoom_offset": 32768, "dpc_data_format": 4, "site_id": "ABCDEF", "optics": "nosuch"},
             ["zoom_offset: invalid", "dpc_data_format: invalid", "site_id: invalid", "optics: invalid"]),
            ({"format": 2, "fields": {}}, ["format: unsupported"]),
            ({"format": 1, "fields": [], "bogus": 1}, ["fields: expected an object", "bogus: unknown"]),
        ]
        for document, expected in cases:
            with self.subTest(document=document):
                error = self.fails(2, *camera.args("apply", "-"), input=json.dumps(document).encode())
                for text in expected:
                    self.assertIn(f"lensunit-eeprom: {text}", error)
                self.assertIn(f"{len(expected)} problem", error)
                self.assertEqual(camera.snapshot(), before)
        for text in (b"[1, 2]", b"{", b""):
            self.fails(2, *camera.args("apply", "-"), input=text)
        self.fails(1, *camera.args("apply", camera.dir / "missing.json"))
        self.assertEqual(camera.snapshot(), before)
        erased = Camera(self, formatted=False)
        self.assertIn("not formatted", self.fails(1, *erased.args("apply", "-"), input=b"{}"))


if __name__ == "__main__":
    cli_test.main("factory_test.py", "__main__")
