#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The simulator failing on purpose: sim fault, sim run, sim show.

    sim_test.py [unittest arguments] -- TOOL_COMMAND...

The MCU's faults live in the stand-in bus library's state file; the EEPROM's
and the EIS record in the shim that sim run preloads, so a program run
without sim run meets no EEPROM fault.  LENSUNIT_TEST_NO_SIM_RUN=1 (sanitized
and emulated builds, which cannot preload the shim) skips the sim run tests.
"""
import json
import os
import time
import unittest

import cli_test
from cli_test import SIM_MCU, Camera, ToolTest

SIM_RUN = os.environ.get("LENSUNIT_TEST_NO_SIM_RUN") != "1"


@unittest.skipUnless(SIM_MCU, "needs the simulated MCU")
class McuFaults(ToolTest):
    def test_each_fault_reaches_every_program_driving_the_mcu(self):
        cases = [
            # (fault, the MCU failure line after the library's, or None: works)
            ("silent", "MCU failure: adapter 1, device 0, bus not opened: bb_i2c_init returned -110"),
            ("nack", "MCU failure: adapter 1, device 0, register 3 of space 9: bb_i2c_read returned -121"),
            ("slow", None),
        ]
        for fault, line in cases:
            with self.subTest(fault=fault):
                camera = Camera(self)
                camera("set", "focus_offset=-2")
                camera("commit")
                self.ok("sim", "fault", camera.dir, f"mcu={fault}")
                self.assertIn(f"fault {fault}\n", camera.mcu_state.read_text())
                started = time.monotonic()
                result = camera.run("mcu", "write")
                if line is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    # 12 reads and 17 writes, each 20 ms longer.
                    self.assertGreaterEqual(time.monotonic() - started, 0.5)
                    self.assertIn("in step", camera("mcu", "read").stdout)
                    continue
                self.assertEqual(result.returncode, 1)
                # The library's two lines, as the cause in the tool's one.
                self.assertIn("Failed to read data from MCU eeprom; " + line,
                              result.stderr.decode())
                # The registers are kept; clearing the fault gives the MCU back.
                self.ok("sim", "fault", camera.dir, "clear")
                self.assertNotIn("fault", camera.mcu_state.read_text())
                camera("mcu", "write")
                self.assertIn("in step", camera("mcu", "read").stdout)


class FaultSettings(ToolTest):
    def test_show_lists_what_is_set_and_clear_clears_both(self):
        camera = Camera(self)
        self.ok("sim", "fault", camera.dir, "mcu=nack", "eeprom=fail-after=7")
        self.ok("sim", "fault", camera.dir, "eeprom=readonly")  # the MCU's stays
        shown = json.loads(self.ok("--json", "sim", "show", camera.dir).stdout)
        self.assertEqual(shown, {"mcu": "nack", "eeprom": "readonly", "eis_switches": []})
        text = self.ok("sim", "show", camera.dir).stdout
        self.assertIn("mcu fault     nack", text)
        self.assertIn("eeprom fault  readonly", text)
        self.ok("sim", "fault", camera.dir, "clear")
        shown = json.loads(self.ok("--json", "sim", "show", camera.dir).stdout)
        self.assertEqual((shown["mcu"], shown["eeprom"]), (None, None))

    def test_bad_settings_are_usage_errors_and_change_nothing(self):
        camera = Camera(self)
        self.ok("sim", "fault", camera.dir, "mcu=slow")
        before = camera.mcu_state.read_bytes()
        for words in (["mcu=loud"], ["eeprom=fail-after=-1"], ["eeprom=fail-after=x"], ["disk=full"],
                      ["clear", "mcu=nack"], []):
            with self.subTest(words=words):
                self.fails(2, "sim", "fault", camera.dir, *words)
        self.assertEqual(camera.mcu_state.read_bytes(), before)
        self.assertIn("no simulated camera", self.fails(1, "sim", "fault", camera.dir / "none",
                                                        "clear"))


@unittest.skipUnless(SIM_RUN, "the build cannot preload the simulator's shim")
class SimRun(ToolTest):
    def under_sim(self, camera, *args):
        return self.tool("sim", "run", camera.dir, "--", *cli_test.TOOL, *camera.args(*args))

    def test_eeprom_faults_meet_only_programs_run_under_sim_run(self):
        camera = Camera(self)
        camera("set", "serialnumber=LU1")
        camera("commit")
        node = camera.node.read_bytes()

        self.ok("sim", "fault", camera.dir, "eeprom=readonly")
        camera("set", "serialnumber=LU2")
        result = self.under_sim(camera, "commit")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"Read-only file system", result.stderr)
        self.assertEqual(camera.node.read_bytes(), node)
        self.assertTrue(camera.mirror.exists(), "a failed commit keeps the mirror")
        camera("commit")  # the library itself reads no fault setting
        self.assertEqual(camera("get", "serialnumber").stdout, "LU2\n")

        # A change reads only what the image uses (its first half here); a
        # backup reads the whole part and meets the short read.
        self.ok("sim", "fault", camera.dir, "eeprom=short-read")
        whole = camera.dir / "whole.bak"
        result = self.under_sim(camera, "backup", str(whole))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"holds 1024 bytes", result.stderr)
        self.assertFalse(whole.exists())

        # The first run of bytes is written, the next fails: a part left
        # partly written, which the next commit finishes.
        self.ok("sim", "fault", camera.dir, "eeprom=fail-after=1")
        camera("set", "serialnumber=LU5", "image_center_y=7", "front_serialnumber=F5")
        node = camera.node.read_bytes()
        result = self.under_sim(camera, "commit")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"Input/output error", result.stderr)
        self.assertNotEqual(camera.node.read_bytes(), node, "the first run was written")
        self.assertIn("interrupted commit", camera("show").stdout)
        camera("commit")
        self.assertEqual(camera("get", "serialnumber").stdout, "LU5\n")

    def test_each_eis_switch_is_recorded(self):
        camera = Camera(self)
        for args in (["show"], ["set", "site_id=S1"]):
            result = self.under_sim(camera, *args)
            self.assertEqual(result.returncode, 0, result.stderr)
        shown = json.loads(self.ok("--json", "sim", "show", camera.dir).stdout)
        modes = [entry["eis"] for entry in shown["eis_switches"]]
        self.assertEqual(modes, ["off", "on", "off", "on"])
        pids = [entry["pid"] for entry in shown["eis_switches"]]
        self.assertEqual(pids[0], pids[1])
        self.assertNotEqual(pids[1], pids[2])
        self.assertIn("EIS switches recorded under 'sim run': 4", self.ok("sim", "show", camera.dir).stdout)

    def test_a_program_that_cannot_start_is_reported(self):
        camera = Camera(self)
        self.assertIn("cannot run", self.fails(1, "sim", "run", camera.dir, "--",
                                               str(camera.dir / "no-such-program")))


if __name__ == "__main__":
    cli_test.main("sim_test.py", "__main__")
