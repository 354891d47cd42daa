#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a factory station's scripts and logs rely on: get --env for a shell's
eval, -v/--verbose, --log FILE and -y.

    station_test.py [unittest arguments] -- TOOL_COMMAND...

Runs through the driver of cli_test.py (its Camera and ToolTest).
"""
import re
import subprocess

import cli_test
from cli_test import Camera, ToolTest

SERIAL_AT = 164 + 8  # the parameter block's serialnumber in the image


class GetEnv(ToolTest):
    def image_with_serial(self, camera, serial):
        """A dump of the camera with serialnumber's raw bytes set."""
        camera("commit")
        data = bytearray(camera.node.read_bytes())
        data[SERIAL_AT:SERIAL_AT + len(serial)] = serial
        return camera.file("part.bin", bytes(data))

    def evaluated(self, lines, cwd, names):
        """What a POSIX shell's eval makes of the lines, name by name."""
        script = 'eval "$(cat)"; for n in ' + " ".join(names) + \
                 '; do eval "printf \'%s\\n\' \\"\\$$n\\""; done'
        out = subprocess.run(["sh", "-c", script], input=lines, cwd=cwd, capture_output=True,
                             check=True)
        return out.stdout.decode().split("\n")[:-1]

    def test_values_are_quoted_so_that_eval_runs_none_of_them(self):
        camera = Camera(self)
        camera("set", "site_id=a'b", "optics=h46", "focus_offset=-12")
        cases = [
            # (raw serialnumber bytes, the line get --env prints)
            (b"$(>pwn)\x00", "serialnumber='$(>pwn)'"),
            (b"`>pwn`;'\x00", "serialnumber='`>pwn`;'\\'''"),
            (b"a\x01\\b\xff\x00", "serialnumber='a\\x01\\x5cb\\xff'"),
        ]
        for raw, line in cases:
            with self.subTest(raw=raw):
                image = self.image_with_serial(camera, raw)
                out = self.ok("--image", image, "get", "--env", "serialnumber", "site_id",
                              "optics", "focus_offset", "zoom_offset", "mcu_layout",
                              "front_serialnumber").stdout
                self.assertEqual(out.splitlines(), [
                    line, "site_id='a'\\''b'", "optics='h46'", "focus_offset='-12'",
                    "zoom_offset=''", "mcu_layout='basic'", "front_serialnumber=''"])
                values = self.evaluated(out.encode(), camera.dir,
                                        ["serialnumber", "site_id", "zoom_offset"])
                self.assertEqual(values[1:], ["a'b", ""])
                self.assertFalse((camera.dir / "pwn").exists(), "eval ran part of a value")
        self.assertEqual(values[0], "a\\x01\\x5cb\\xff")

    def test_env_is_get_only_and_not_with_json(self):
        camera = Camera(self)
        both = camera.run("get", "site_id", "--env", "--json")
        self.assertEqual(both.returncode, 2)
        self.assertIn(b"--env and --json exclude each other", both.stderr)
        self.assertIn("show does not take --env", self.fails(2, *camera.args("show", "--env")))


if __name__ == "__main__":
    cli_test.main("station_test.py", "__main__")
