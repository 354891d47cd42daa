#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""lensunit-eeprom as a script drives it: an exit status and a JSON error code
for each kind of failure, JSON input told by line and column, the number
forms, -1 and null unsetting a field, and restore refusing another part's
image.

    script_test.py [unittest arguments] -- TOOL_COMMAND...

Runs through the driver of cli_test.py (its Camera and ToolTest).
"""
import fcntl
import json
import subprocess
import threading
import unittest

import cli_test
from cli_test import SIM_MCU, Camera, ToolTest, pattern, wild_image


def last_error(result):
    """The tool's own error object: the last line of standard error."""
    lines = [line for line in result.stderr.decode().splitlines() if line.startswith("{")]
    return json.loads(lines[-1])


# Each: (what, prepare(test, camera) -> the command's words, status, code).
# prepare may leave the camera in the state the failure needs.
def busy(test, camera):
    held = open(camera.node, "r+b")
    test.addCleanup(held.close)
    fcntl.lockf(held, fcntl.LOCK_EX)  # as another command holds it
    return ["--wait", "0", "set", "calib_temp=8"]


def mismatching_block(test, camera):
    camera("import", "dpc", camera.file("dpc.bin", pattern(300, 5)))
    image = bytearray(camera.mirror.read_bytes())
    image[700] ^= 0x01
    camera.mirror.write_bytes(image)
    return ["verify"]


def keeps_nothing(test, camera):
    camera("set", "site_id=Q1")
    # A mirror an earlier build made, a whole copy: written whole when what
    # the part holds cannot be read.
    camera.mirror.with_name(camera.mirror.name + ".ranges").unlink()
    camera.node.unlink()
    camera.node.symlink_to("/dev/null")  # takes every write, reads back nothing
    return ["--size", "2048", "commit"]


def pending(test, camera):
    camera("set", "calib_temp=3")
    return ["diff", "--exit-code"]


def mcu_behind(test, camera):
    camera("set", "calib_temp=25")
    return ["commit", "--require-mcu"]


def unreadable_mcu(test, camera):
    test.env["LENSUNIT_COMM_SIM_STATE"] = str(camera.dir / "sim")  # a directory
    return ["mcu", "read"]


def another_part(test, camera):
    other = Camera(test)
    other("set", "serialnumber=OTHER")
    image = test.tmpdir / "other.img"
    other("backup", image)
    camera("set", "serialnumber=MINE")
    return ["restore", image]


def present_block(test, camera):
    block = camera.file("dpc.bin", pattern(40, 1))
    camera("import", "dpc", block)
    return ["import", "dpc", block]


def wild(test, camera):
    camera.mirror.write_bytes(wild_image())
    return ["set", "serialnumber=A"]


FAILURE_KINDS = [
    ("unknown command", lambda t, c: ["frobnicate"], 2, "usage"),
    ("bad value", lambda t, c: ["set", "calib_temp=x"], 2, "usage"),
    ("JSON syntax", lambda t, c: ["apply", c.file("a.json", b"{")], 2, "bad-json"),
    ("unknown field in JSON", lambda t, c: ["apply", c.file("a.json", b'{"x": 1}')], 2, "bad-input"),
    ("busy", busy, 3, "busy"),
    ("verify mismatch", mismatching_block, 4, "verify-mismatch"),
    ("commit read-back mismatch", keeps_nothing, 4, "verify-mismatch"),
    ("diff --exit-code, changes pending", pending, 4, "changes-pending"),
    ("commit --require-mcu, MCU out of step", mcu_behind, 4, "mcu-out-of-step"),
    ("MCU unreadable", unreadable_mcu, 1, "mcu"),
    ("missing file", lambda t, c: ["import", "dpc", c.dir / "missing"], 1, "io"),
    ("not formatted", lambda t, c: c("erase", "--yes") and ["remove", "dpc"], 1, "not-formatted"),
    ("corrupt header", wild, 1, "corrupt"),
    ("no such block", lambda t, c: ["export", "misc"], 1, "no-such-block"),
    ("block present", present_block, 1, "block-present"),
    ("too large", lambda t, c: ["import", "dpc", c.file("big", bytes(1361))], 1, "too-large"),
    ("another part's image", another_part, 1, "other-part"),
]


class FailureKinds(ToolTest):
    def test_each_kind_has_its_status_and_code(self):
        env = dict(self.env)
        for what, prepare, status, code in FAILURE_KINDS:
            if code in ("mcu", "mcu-out-of-step") and not SIM_MCU:
                continue
            with self.subTest(what):
                self.env = dict(env)
                camera = Camera(self)
                args = prepare(self, camera)
                text = self.tool(*camera.args(*args), stdin=subprocess.DEVNULL)
                self.assertEqual(text.returncode, status, text.stderr)
                result = self.tool(*camera.args("--json", *args), stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, status, result.stderr)
                error = last_error(result)
                self.assertEqual((error["code"], error["status"]), (code, status), error)
                self.assertTrue(error["error"])

    def test_clean_outcomes_exit_0(self):
        camera = Camera(self)
        camera("commit")
        camera("diff", "--exit-code")  # nothing pending
        if SIM_MCU:
            camera("set", "calib_temp=25")
            camera("mcu", "write")
            camera("commit", "--require-mcu")
        self.assertFalse(camera.mirror.exists())

    def test_a_refused_commit_writes_nothing(self):
        if not SIM_MCU:
            self.skipTest("needs the simulated MCU")
        camera = Camera(self)
        camera("commit")
        camera("set", "focus_offset=9")
        before = camera.snapshot()
        error = self.fails(4, *camera.args("commit", "--require-mcu"))
        self.assertIn("focus_offset 9 (MCU -1)", error)
        self.assertIn("nothing committed", error)
        self.assertEqual(camera.snapshot(), before)


class JsonInput(ToolTest):
    # (document, line, column, text in the message)
    SYNTAX = [
        (b"", 1, 1, "expected '[', '{', or a literal"),
        (b'{"calib_temp": 4,\n "zoom_offset": tru}', 2, 20, "expected a JSON value"),
        (b'{"calib_temp" 4}', 1, 15, "expected ':'"),
        (b'{"calib_temp": 4', 1, 17, "expected '}'"),
        (b'{\n\n  "a": [1 2]}', 3, 11, "expected ']'"),
        (b'{"a": 1} x', 1, 10, "expected end of input"),
    ]

    def test_syntax_errors_name_line_column_and_what_was_expected(self):
        camera = Camera(self)
        before = camera.snapshot()
        for text, line, column, expected in self.SYNTAX:
            with self.subTest(text=text):
                result = self.tool(*camera.args("--json", "apply", "-"), input=text)
                self.assertEqual(result.returncode, 2)
                error = last_error(result)
                self.assertEqual((error["code"], error["line"], error["column"]),
                                 ("bad-json", line, column), error)
                self.assertIn(expected, error["error"])
                self.assertIn(f"standard input: line {line}, column {column}: ", error["error"])
                self.assertTrue(error["expected"])
                self.assertEqual(camera.snapshot(), before)
        self.assertIn("holds JSON array, not an object",
                      self.fails(2, *camera.args("apply", "-"), input=b"[1]"))

    def test_a_key_given_twice_is_a_problem_of_its_own(self):
        camera = Camera(self)
        before = camera.snapshot()
        documents = [
            b'{"calib_temp": 4, "calib_temp": 5}',
            b'{"format": 1, "fields": {"site_id": "A", "site_id": "B"}}',
        ]
        for text in documents:
            with self.subTest(text=text):
                result = self.tool(*camera.args("--json", "apply", "-"), input=text)
                self.assertEqual(result.returncode, 2)
                error = last_error(result)
                self.assertEqual(error["code"], "bad-input")
                self.assertEqual([p["code"] for p in error["problems"]], ["duplicate-key"])
                self.assertEqual(camera.snapshot(), before)

    def test_a_number_past_a_doubles_range_is_bad_input_never_an_abort(self):
        camera = Camera(self)
        before = camera.snapshot()
        for number in (b"1e400", b"-1e999"):
            document = b'{"focus_offset": ' + number + b'}'
            runs = [("stdin", camera.args("--json", "apply", "-"), document),
                    ("file", camera.args("--json", "apply", camera.file("big.json", document)), None),
                    ("batch", camera.args("--json", "batch", camera.file(
                        "big.script", b"apply " + str(camera.file("big.json", document)).encode() + b"\n")),
                     None)]
            for how, args, given in runs:
                with self.subTest(number=number, how=how):
                    result = self.tool(*args, input=given)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    error = last_error(result)
                    self.assertEqual(error["code"], "bad-input", error)
                    if how != "batch":
                        self.assertEqual(error["problems"],
                                         [{"field": "focus_offset", "code": "out-of-range",
                                           "message": "a number outside the range of a double"}])
                    self.assertEqual(camera.snapshot(), before)

    def test_problems_are_a_list_of_field_code_and_message(self):
        camera = Camera(self)
        document = {"nosuch": 1, "size": 4, "calib_temp": "7", "zoom_offset": 40000, "format": 1}
        result = self.tool(*camera.args("--json", "apply", "-"), input=json.dumps(document).encode())
        self.assertEqual(result.returncode, 2)
        problems = {p["field"]: p["code"] for p in last_error(result)["problems"]}
        self.assertEqual(problems, {"nosuch": "unknown-field", "size": "read-only",
                                    "format": "read-only", "calib_temp": "wrong-type",
                                    "zoom_offset": "bad-value"})
        self.assertTrue(all(p["message"] for p in last_error(result)["problems"]))
        # Without --json each problem is a line of its own.
        text = self.fails(2, *camera.args("apply", "-"), input=json.dumps(document).encode())
        self.assertIn("lensunit-eeprom: nosuch: unknown field\n", text)
        self.assertIn("5 problems in standard input: nothing changed", text)

    def test_standard_input_is_read_no_further_than_the_block_can_take(self):
        camera = Camera(self)
        before = camera.snapshot()
        total = 64 << 20
        child = subprocess.Popen(cli_test.TOOL + [str(a) for a in camera.args("--json", "import", "dpc", "-")],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=self.env)
        written = 0

        def feed():
            nonlocal written
            piece = bytes(1 << 16)
            try:
                while written < total:
                    child.stdin.write(piece)
                    written += len(piece)
                child.stdin.close()
            except BrokenPipeError:
                pass

        feeder = threading.Thread(target=feed)
        feeder.start()
        out, err = child.communicate(timeout=120)
        feeder.join()
        self.assertEqual(child.returncode, 1, err)
        self.assertEqual(json.loads(err.decode().splitlines()[-1])["code"], "too-large")
        self.assertLess(written, total // 4)  # the tool stopped reading
        self.assertEqual(camera.snapshot(), before)
        # A block that fits still comes in whole from standard input.
        camera("import", "dpc", "-", input=pattern(1360, 2))
        self.assertEqual(camera.run("export", "dpc").stdout, pattern(1360, 2))


class Numbers(ToolTest):
    # (value typed, what calib_temp reads afterwards, or None when refused)
    CASES = [
        ("16", "16"), ("0x10", "16"), ("0X1f", "31"), ("-0x10", "-16"), ("+7", "7"), ("0", "0"),
        ("-0", "0"), ("010", None), ("00", None), ("-07", None), ("0x", None), ("1e3", None),
        ("0x8000", None), ("--1", None),
    ]

    def test_decimal_and_hexadecimal_but_no_leading_zero(self):
        camera = Camera(self)
        for text, reads in self.CASES:
            with self.subTest(text=text):
                camera("set", "calib_temp=1")
                if reads is None:
                    error = self.fails(2, *camera.args("set", f"calib_temp={text}"))
                    if text.lstrip("+-").startswith("0") and text.lstrip("+-")[1:2].isdigit():
                        self.assertIn("a leading zero is ambiguous", error)
                    self.assertEqual(camera("get", "calib_temp").stdout, "1\n")
                else:
                    camera("set", f"calib_temp={text}")
                    self.assertEqual(camera("get", "calib_temp").stdout, reads + "\n")
        self.assertIn("leading zero", self.fails(2, *camera.args("--bus", "02", "show")))
        self.assertEqual(camera.json("--wait", "0x5", "get", "calib_temp"), {"calib_temp": 1})

    def test_the_help_states_the_forms(self):
        self.assertIn("hexadecimal after 0x", self.ok("--help").stdout)
        self.assertIn("hexadecimal after 0x", self.ok("help", "set").stdout)


class Unset(ToolTest):
    def test_minus_one_and_null_unset_a_field_and_keep_the_count(self):
        camera = Camera(self)
        camera("set", "serialnumber=AB")
        base = camera.json("show")["bytes_in_use"]
        ways = [
            ("set", lambda: camera("set", "focus_offset=-1")),
            ("FIELD=", lambda: camera("set", "focus_offset=")),
            ("apply -1", lambda: camera("apply", "-", input=b'{"focus_offset": -1}')),
            ("apply null", lambda: camera("apply", "-", input=b'{"focus_offset": null}')),
        ]
        for name, unset in ways:
            with self.subTest(name):
                camera("set", "focus_offset=12")
                self.assertEqual(camera.json("show")["bytes_in_use"], base + 2)
                result = unset()
                if "-1" in name or name == "set":
                    self.assertIn("reads back as -1", result.stderr.decode())
                show = camera.json("show")
                self.assertEqual((show["fields"]["focus_offset"], show["bytes_in_use"]), (None, base))
                self.assertEqual(camera("get", "focus_offset").stdout, "unset\n")
                unset()  # again: nothing more comes off the count
                self.assertEqual(camera.json("show")["bytes_in_use"], base)
        camera("apply", "-", input=b'{"serialnumber": null}')
        self.assertEqual(camera.json("show")["bytes_in_use"], 0)
        self.assertIsNone(camera.json("get", "serialnumber")["serialnumber"])


class Identity(ToolTest):
    def backup_of(self, **fields):
        source = Camera(self)
        if fields:
            source("set", *(f"{k}={v}" for k, v in fields.items()))
        image = self.tmpdir / f"image-{len(list(self.tmpdir.iterdir()))}.img"
        source("backup", image)
        return image

    def test_restore_of_another_parts_image_needs_yes(self):
        other = self.backup_of(serialnumber="A0001", front_serialnumber="FA0001")
        cases = [
            # (the part's fields, refused, names in the message)
            ({"serialnumber": "B0002", "front_serialnumber": "FB0002"}, True,
             ["serialnumber 'A0001' (the part: 'B0002')", "front_serialnumber 'FA0001' (the part: 'FB0002')"]),
            ({"serialnumber": "A0001", "front_serialnumber": "FB0002"}, True,
             ["front_serialnumber 'FA0001' (the part: 'FB0002')"]),
            ({"serialnumber": "B0002"}, True, ["serialnumber 'A0001' (the part: 'B0002')"]),
            ({"serialnumber": "A0001", "front_serialnumber": "FA0001"}, False, []),
            ({}, False, []),  # a fresh part takes any image
        ]
        for fields, refused, names in cases:
            with self.subTest(fields=fields):
                camera = Camera(self)
                if fields:
                    camera("set", *(f"{k}={v}" for k, v in fields.items()))
                camera("commit")
                before = camera.snapshot()
                if refused:
                    error = self.fails(1, *camera.args("restore", other))
                    for text in names:
                        self.assertIn(text, error)
                    self.assertIn("--yes", error)
                    self.assertEqual(camera.snapshot(), before)
                    camera("restore", other, "--yes")
                else:
                    camera("restore", other)
                self.assertEqual(camera.mirror.read_bytes(), other.read_bytes())

    def test_an_image_without_identity_does_not_wipe_the_parts(self):
        blank = self.backup_of(calib_temp=3)
        camera = Camera(self)
        camera("set", "serialnumber=KEEP")
        error = self.fails(1, *camera.args("restore", blank))
        self.assertIn("serialnumber unset (the part: 'KEEP')", error)
        dump = self.tmpdir / "dump.img"
        dump.write_bytes(camera.image())
        self.fails(1, "--image", dump, "restore", self.backup_of(serialnumber="OTHER"))


class SmallReports(ToolTest):
    def test_an_erased_part_shows_no_blocks(self):
        camera = Camera(self, formatted=False)
        blocks = camera.json("show")["blocks"]
        self.assertEqual({b["present"] for b in blocks.values()}, {False})
        self.assertEqual({(b["size"], b["offset"]) for b in blocks.values()}, {(0, None)})

    def test_stat_adds_the_figure_a_block_can_take(self):
        camera = Camera(self)
        camera("set", "serialnumber=LU2407001")
        text = camera("stat").stdout
        free = camera.json("show")["bytes_free"]
        self.assertIn("Free user size: 1399\n", text)  # the library's own, by the count
        self.assertIn(f"Free for a block: {free} ", text)

    def test_one_byte_one_run(self):
        camera = Camera(self)
        camera("commit")
        camera("set", "calib_temp=3")
        camera("commit")
        camera("set", "calib_temp=4")
        self.assertIn("differs from", camera("diff").stdout)
        self.assertIn(" in 1 byte; a commit writes 1 byte in 1 run:", camera("diff").stdout)
        self.assertIn("would commit 1 byte in 1 run of 2048", camera("commit", "--dry-run").stdout)
        self.assertIn("committed 1 byte in 1 run of 2048", camera("commit").stdout)

    def test_the_map_of_a_large_part_has_header_and_parameter_cells(self):
        camera = Camera(self, size=0x20000)
        bar = next(line for line in camera("map").stdout.splitlines() if line.startswith("|"))
        self.assertTrue(bar.startswith("|HP."), bar)

    def test_a_computer_without_the_eeprom_is_pointed_at_root_and_image(self):
        if cli_test.Path("/sys/bus/i2c/devices/2-0050/eeprom").exists():
            self.skipTest("this machine has the EEPROM")
        error = self.fails(1, "show")
        for text in ("--root", "--image", "sim create"):
            self.assertIn(text, error)
        self.assertNotIn("--size", error)


if __name__ == "__main__":
    cli_test.main("script_test.py", "__main__")
