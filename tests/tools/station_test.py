#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a factory station's scripts and logs rely on: get --env for a shell's
eval, -v/--verbose, --log FILE and -y.

    station_test.py [unittest arguments] -- TOOL_COMMAND...

Runs through the driver of cli_test.py (its Camera and ToolTest).
"""
import json
import re
import subprocess
import unittest

import cli_test
from cli_test import SIM_MCU, Camera, ToolTest

# "2027-01-02T09:30:00.123Z 4242 out: text"
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\d+) (run|out|err): (.*)$")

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


class Logging(ToolTest):
    def log_lines(self, path):
        lines = path.read_text().splitlines()
        parsed = [LOG_LINE.match(line) for line in lines]
        self.assertTrue(all(parsed), lines)
        return [(m.group(2), m.group(3)) for m in parsed]

    def test_the_log_gets_every_line_printed_and_the_output_stays_as_it_was(self):
        camera = Camera(self)
        log = camera.dir / "station.log"
        plain = camera("show").stdout
        logged = camera("--log", log, "show").stdout
        self.assertEqual(logged, plain)
        camera("--log", log, "set", "serialnumber=LU7")  # appended
        failed = camera.run("--log", log, "set", "serialnumber=TOOLONG1234")
        self.assertEqual(failed.returncode, 2)
        entries = self.log_lines(log)
        runs = [text for stream, text in entries if stream == "run"]
        self.assertEqual(len(runs), 3)
        self.assertTrue(runs[0].endswith("show"), runs[0])
        self.assertEqual([text for stream, text in entries if stream == "out"][:len(plain.splitlines())],
                         plain.splitlines())
        self.assertIn(("err", failed.stderr.decode().splitlines()[0]), entries)
        # Binary output passes whole and stays out of the log.
        exported = camera.run("--log", log, "export", "param", "-")
        self.assertEqual(exported.stdout, camera.run("export", "param", "-").stdout)
        self.assertEqual(len(exported.stdout), 524)
        self.assertIn(("out", "(binary output, not logged)"), self.log_lines(log))

    @unittest.skipUnless(SIM_MCU, "needs the simulated MCU")
    def test_the_librarys_lines_are_logged_too(self):
        camera = Camera(self)
        log = camera.dir / "station.log"
        self.ok("sim", "fault", camera.dir, "mcu=silent")
        result = camera.run("--log", log, "mcu", "read")
        self.assertEqual(result.returncode, 1)
        errors = [text for stream, text in self.log_lines(log) if stream == "err"]
        self.assertEqual(errors, result.stderr.decode().splitlines())
        # The library's two lines, as the cause in the tool's one.
        self.assertIn("Failed to read data from MCU eeprom; MCU failure: adapter 1, device 0, "
                      "bus not opened: bb_i2c_init returned -110", errors[0])

    def test_a_log_that_cannot_be_opened_stops_the_command(self):
        camera = Camera(self)
        before = camera.snapshot()
        self.assertIn("cannot open the log", self.fails(1, *camera.args("--log", camera.dir,
                                                                        "set", "site_id=A")))
        self.assertEqual(camera.snapshot(), before)

    def test_verbose_says_each_step_with_its_counts(self):
        camera = Camera(self, formatted=False)
        steps = camera("-v", "format", "-y").stderr.decode()
        # An erased part: the mirror is made from its header and parameter block.
        self.assertIn("transfer: copying the EEPROM into the mirror: 688 bytes", steps)
        self.assertIn("start: the EEPROM ", steps)
        self.assertIn("mirror made from the EEPROM", steps)
        self.assertTrue(steps.endswith("lensunit-eeprom: end: exit status 0\n"), steps)
        steps = camera("--verbose", "set", "site_id=A").stderr.decode()
        self.assertIn("store: the changed fields into ", steps)
        steps = camera("commit", "-v").stderr.decode()
        self.assertRegex(steps, r"commit: read \d+ bytes, wrote \d+ bytes in \d+ runs")
        self.assertIn("read back and checked", steps)
        quiet = camera("get", "site_id")
        self.assertEqual(quiet.stderr, b"")
        objects = [json.loads(line) for line in
                   camera("--json", "-v", "get", "site_id").stderr.decode().splitlines()]
        self.assertIn({"step": "end: exit status 0"}, objects)

    def test_y_is_yes(self):
        camera = Camera(self, formatted=False)
        refused = camera.run("format", stdin=subprocess.DEVNULL)
        self.assertNotEqual(refused.returncode, 0)
        camera("format", "-y", stdin=subprocess.DEVNULL)
        camera("set", "site_id=A")
        camera("erase", "-y")
        self.assertEqual(camera("get", "site_id").stdout, "unset\n")


if __name__ == "__main__":
    cli_test.main("station_test.py", "__main__")
