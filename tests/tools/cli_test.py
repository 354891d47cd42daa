#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""lensunit-eeprom as a user runs it, on simulated cameras and dump files.

    cli_test.py [unittest arguments] -- TOOL_COMMAND...

TOOL_COMMAND is how to start the tool (an emulator first on a cross build).
LENSUNIT_TEST_NO_SIM_MCU=1 skips the tests that need the simulated MCU.
"""
import hashlib
import json
import os
import pathlib
import pty
import re
import shutil
import struct
import subprocess
import termios
import fcntl
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
CALIBRATION_RUN = HERE.parent.parent / "tools" / "calibration-run.sh"
TOOL = []

FIELDS = {
    "serialnumber": "LU2407001",
    "front_serialnumber": "FR123456789",
    "site_id": "ZRH01",
    "optics": "h46",
    "calib_temp": 25,
    "focus_offset": -12,
    "zoom_offset": 300,
    "zoom1_offset": -32768,
    "zoom2_offset": 32767,
    "image_center_x": 960,
    "image_center_y": 540,
    "dpc_data_format": 3,
    "misc_data_format": 4,
}


def pattern(n, seed):
    return bytes((i * 31 + seed * 7 + (i >> 8)) & 0xFF for i in range(n))


def on_terminal(run, rows_columns=None):
    """Calls run with the far end of a fresh pty (of rows_columns when given)
    and returns its result and all that was written to the terminal."""
    master, slave = pty.openpty()
    try:
        if rows_columns:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", *rows_columns, 0, 0))
        result = run(slave)
        os.close(slave)
        slave = None
        # A pty hands its output over in pieces; read until it reports the end.
        chunks = []
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return result, b"".join(chunks).decode()
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)


class Camera:
    """A simulated camera made by `sim create` in a private directory."""

    def __init__(self, test, size=2048, bus=2, formatted=True):
        self.test = test
        self.dir = Path(tempfile.mkdtemp(prefix="lu-cli-"))
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.bus = bus
        self.size = size
        test.ok("sim", "create", str(self.dir), "--bus", str(bus), "--size", str(size))
        if formatted:
            self("format", "--yes")

    @property
    def node(self):
        return self.dir / f"sys/bus/i2c/devices/{self.bus}-0050/eeprom"

    @property
    def mirror(self):
        return self.dir / f"lib/persistent/eeprom-{self.bus}.dat"

    @property
    def mcu_state(self):
        return self.dir / "sim/mcu.state"

    def image(self):
        """The bytes the library works on: the mirror while there is one."""
        return (self.mirror if self.mirror.exists() else self.node).read_bytes()

    def snapshot(self):
        return (self.node.read_bytes(), self.mirror.read_bytes() if self.mirror.exists() else None)

    def file(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path

    def args(self, *args):
        return ("--root", str(self.dir), "--bus", str(self.bus)) + args

    def __call__(self, *args, **kw):
        return self.test.ok(*self.args(*args), **kw)

    def json(self, *args):
        return json.loads(self("--json", *args).stdout)

    def run(self, *args, **kw):
        return self.test.tool(*self.args(*args), **kw)


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.env = dict(os.environ)
        self.env.pop("LENSUNIT_COMM_SIM_STATE", None)
        self.env.pop("NO_COLOR", None)
        # Colour on a terminal is tested on one that can show it, whatever
        # terminal the suite runs from (TERM=dumb turns it off).
        self.env["TERM"] = "xterm"
        self.tmpdir = Path(tempfile.mkdtemp(prefix="lu-tmp-"))
        self.addCleanup(shutil.rmtree, self.tmpdir, True)
        self.env["TMPDIR"] = str(self.tmpdir)

    def shim_env(self, camera, **settings):
        """The tool's environment with the preload shim over camera's files;
        each setting is a LENSUNIT_SHIM_<NAME> variable (fail_call="write")."""
        env = dict(self.env, LD_PRELOAD=IO_SHIM, LENSUNIT_SHIM_ROOT=str(camera.dir))
        env.update({f"LENSUNIT_SHIM_{name.upper()}": str(value) for name, value in settings.items()})
        return env

    def tool(self, *args, input=None, env=None, **kw):
        if "stdout" not in kw:
            kw["capture_output"] = True
        return subprocess.run(TOOL + [str(a) for a in args], input=input, env=env or self.env,
                              timeout=120, **kw)

    def ok(self, *args, **kw):
        result = self.tool(*args, **kw)
        self.assertEqual(result.returncode, 0, f"{args}: {result.stderr.decode()}")
        result.stdout = result.stdout.decode()
        return result

    def fails(self, status, *args, **kw):
        result = self.tool(*args, **kw)
        self.assertEqual(result.returncode, status,
                         f"{args}: {result.stdout.decode()} {result.stderr.decode()}")
        # The library's own message may come first; the tool's says what failed.
        last = result.stderr.decode().splitlines()[-1:]
        self.assertTrue(last and last[0].startswith("lensunit-eeprom: ")
                        or result.stderr.startswith(b"lensunit-eeprom: "), result.stderr)
        return result.stderr.decode()


class Usage(ToolTest):
    def test_help_explains_every_command(self):
        text = self.ok("--help").stdout
        for command in ("show", "get", "set", "dump", "stat", "map", "format", "erase", "import",
                        "export", "checksum", "verify", "mcu", "commit", "sim", "--bus", "--size",
                        "--root", "--image", "--json", "default 2"):
            self.assertIn(command, text)
        for field in FIELDS:
            self.assertIn(field, text)
        self.assertEqual(self.ok("help", "set").stdout, self.ok("set", "--help").stdout)
        self.assertIn("qn214vx", self.ok("help", "set").stdout)
        self.assertIn("lensunit-eeprom 1.2", self.ok("--version").stdout)

    def test_version_names_the_library_by_its_own_call(self):
        header = (HERE.parent.parent / "include" / "lensunit_eeprom.h").read_text()
        parts = [re.search(rf"#define LENSUNIT_EEPROM_VERSION_{part} (\d+)", header).group(1)
                 for part in ("MAJOR", "MINOR", "PATCH")]
        lines = self.ok("--version").stdout.splitlines()
        self.assertEqual(lines[0], "lensunit-eeprom " + ".".join(parts))
        self.assertRegex(lines[1], r"^library " + re.escape(".".join(parts)) + r" \(/.*liblensunit_eeprom\.so")
        self.assertEqual(lines[2], "header format 1.2")

    def test_usage_errors_exit_2_and_change_nothing(self):
        camera = Camera(self)
        self.ok(*camera.args("commit"))
        before = camera.snapshot()
        cases = [
            [], ["frobnicate"], ["--bogus", "show"], ["show", "extra"], ["get"], ["get", "nosuch"],
            ["set"], ["set", "serialnumber"], ["set", "nosuch=1"], ["import", "dpc"],
            ["import", "nosuch", "f"], ["import", "param", "f"], ["import", "dpc", "f", "--used", "3"],
            ["export"], ["export", "nosuch"], ["checksum"], ["checksum", "param"], ["mcu"],
            ["mcu", "fly"], ["format"], ["erase"], ["show", "--dev", "1"], ["show", "--yes"],
            ["--size", "12", "show"], ["--bus", "x", "show"], ["--dev", "40000", "mcu", "read"],
            ["--used", "49", "import", "param", "f"], ["--json=1", "show"], ["--bus"], ["help", "nosuch"],
            ["--dry-run", "show"], ["--replace", "show"], ["--full", "set", "site_id=A"],
            ["diff", "x"], ["commit", "--yes"], ["show", "--full"],
        ]
        for case in cases:
            with self.subTest(case=case):
                self.fails(2, *camera.args(*case), stdin=subprocess.DEVNULL)
                self.assertEqual(camera.snapshot(), before)
        self.fails(2, "--root", camera.dir, "--image", camera.node, "show")
        self.fails(2, "--root", camera.dir, "sim", "create", self.tmpdir / "x")

    def test_option_forms(self):
        camera = Camera(self)
        data = pattern(40, 11)
        (camera.dir / "-dash.bin").write_bytes(data)
        # --opt=value, --opt value, options among the command's words, and "--".
        self.ok(f"--root={camera.dir}", "import", "--bus=2", "dpc", "--", "-dash.bin",
                cwd=camera.dir)
        self.assertEqual(camera.run("export", "dpc").stdout, data)
        self.assertEqual(self.ok("get", "--root", camera.dir, "--json", "serialnumber").stdout.strip(),
                         '{\n  "serialnumber": null\n}')
        self.assertIn("takes no arguments", self.fails(2, *camera.args("--", "show", "--json")))
        self.assertIn("show does not take --yes", self.fails(2, *camera.args("show", "-y")))
        self.assertIn("needs a value", self.fails(2, *camera.args("show", "--bus")))

    def test_size_must_be_known(self):
        camera = Camera(self)
        camera.node.unlink()
        self.assertIn("sim create", self.fails(1, *camera.args("show")))
        self.fails(1, "--image", self.tmpdir / "missing.bin", "show")


class Fields(ToolTest):
    def test_every_field_set_and_read_back(self):
        camera = Camera(self)
        camera("set", *(f"{name}={value}" for name, value in FIELDS.items()))
        for name, value in FIELDS.items():
            self.assertEqual(camera("get", name).stdout, f"{value}\n")
        self.assertEqual(camera.json("get", *FIELDS), FIELDS)
        show = camera.json("show")
        self.assertEqual({k: show["fields"][k] for k in FIELDS}, FIELDS)
        self.assertEqual(show["fields"]["optics_index"], 11)
        self.assertEqual(show["mcu_layout"], "extended")
        used = sum(len(v) if isinstance(v, str) and k != "optics" else 1 if k.endswith("format") else 2
                   for k, v in FIELDS.items())
        self.assertEqual(show["bytes_in_use"], used)
        # The smaller of the header's count and the 1360 bytes of the data area.
        self.assertEqual(show["bytes_free"], min(1408 - used, 1360))
        text = camera("show").stdout
        self.assertIn("LU2407001", text)
        self.assertIn("holds changes not yet committed", text)

    def test_fresh_fields_read_as_unset(self):
        camera = Camera(self)
        self.assertEqual(camera("get", "serialnumber", "optics", "calib_temp").stdout, "unset\n" * 3)
        show = camera.json("show")
        self.assertTrue(all(v is None for v in show["fields"].values()))
        self.assertEqual(show["mcu_layout"], "unset")
        self.assertEqual((show["header_version"], show["layout"], show["formatted"]), ("1.2", "V1", True))
        self.assertIn("mcu_layout           unset", camera("show").stdout)

    def test_one_bad_assignment_changes_nothing(self):
        camera = Camera(self)
        camera("set", "serialnumber=OLD")
        before = camera.snapshot()
        bad = {
            "serialnumber": "1234567890", "front_serialnumber": "123456789012", "site_id": "ABCDEF",
            "optics": "nosuch", "focus_offset": "32768", "calib_temp": "-32769",
            "zoom_offset": "12abc", "image_center_x": "1.5", "dpc_data_format": "4",
            "misc_data_format": "0", "zoom1_offset": "0x10000",
        }
        for name, value in bad.items():
            with self.subTest(field=name):
                error = self.fails(2, *camera.args("set", "calib_temp=7", f"{name}={value}"))
                self.assertIn(name, error)
                self.assertEqual(camera.snapshot(), before)
        self.assertEqual(camera("get", "serialnumber", "calib_temp").stdout, "OLD\nunset\n")

    def test_erased_image_is_not_changed(self):
        camera = Camera(self, formatted=False)
        self.assertIn("not formatted", self.fails(1, *camera.args("set", "calib_temp=1")))
        self.assertEqual(set(camera.image()), {0xFF})
        self.assertFalse(camera.json("show")["formatted"])


class Blocks(ToolTest):
    def test_import_export_and_checksums(self):
        camera = Camera(self)
        data = {"dpc": pattern(300, 1), "misc": pattern(100, 2), "acc-cal": pattern(64, 3)}
        camera("import", "dpc", camera.file("dpc.bin", data["dpc"]))
        camera("import", "misc", camera.file("misc.bin", data["misc"]))
        camera("import", "acc-cal", "-", input=data["acc-cal"])
        blocks = camera.json("show")["blocks"]
        self.assertEqual({k: (v["offset"], v["size"]) for k, v in blocks.items()},
                         {"dpc": (688, 300), "misc": (988, 100), "acc-cal": (1088, 64)})
        for kind, content in data.items():
            md5 = hashlib.md5(content).hexdigest()
            self.assertEqual(blocks[kind]["checksum"], md5)
            self.assertEqual(camera("checksum", kind).stdout, md5 + "\n")
            self.assertEqual(camera.json("checksum", kind), {"block": kind, "checksum": md5})
            self.assertEqual(camera.run("export", kind).stdout, content)
            out = camera.dir / f"{kind}.out"
            camera("export", kind, out)
            self.assertEqual(out.read_bytes(), content)
        image = camera.image()
        self.assertEqual(image[688:988], data["dpc"])
        self.assertIn("present already", self.fails(1, *camera.args("import", "dpc", camera.dir / "misc.bin")))
        self.assertEqual(camera.image(), image)

    def test_refusals_change_nothing(self):
        camera = Camera(self)
        before = camera.snapshot()
        self.assertIn("1361 bytes and 1360 are free",
                      self.fails(1, *camera.args("import", "dpc", camera.file("big", bytes(1361)))))
        self.fails(1, *camera.args("import", "misc", camera.file("empty", b"")))
        self.fails(1, *camera.args("import", "misc", camera.dir / "missing"))
        self.fails(1, *camera.args("export", "dpc", camera.dir / "out.bin"))
        self.fails(1, *camera.args("checksum", "dpc"))
        self.assertFalse((camera.dir / "out.bin").exists())
        self.assertEqual(camera.snapshot()[0], before[0])

    def test_parameter_block_travels_between_cameras(self):
        first, second = Camera(self), Camera(self)
        first("set", "serialnumber=AB12", "focus_offset=5", "optics=w8317")
        out = first.dir / "param.bin"
        report = first.json("export", "param", out)
        self.assertEqual((report["bytes"], report["used"]), (524, 8))
        self.assertEqual(out.stat().st_size, 524)
        second("import", "param", out, "--used", "8")
        self.assertEqual(second("get", "serialnumber", "focus_offset", "optics").stdout, "AB12\n5\nw8317\n")
        show = second.json("show")
        self.assertEqual((show["bytes_in_use"], show["mcu_layout"]), (8, "basic"))
        self.fails(1, *second.args("import", "param", second.file("long", bytes(525)), "--used", "0"))

    def test_v2_layout_of_a_128k_device(self):
        camera = Camera(self, size=0x20000)
        camera("import", "dpc", camera.file("dpc.bin", pattern(5000, 4)))
        show = camera.json("show")
        self.assertEqual((show["layout"], show["blocks"]["dpc"]["size"]), ("V2", 5000))
        self.assertIn("dpc      ok", camera("verify").stdout)


class Verify(ToolTest):
    def test_catches_bytes_changed_behind_the_library(self):
        camera = Camera(self)
        camera("import", "dpc", camera.file("dpc.bin", pattern(300, 5)))
        camera("import", "misc", camera.file("misc.bin", pattern(50, 6)))
        self.assertEqual(len(camera("verify").stdout.splitlines()), 3)  # which image, 2 blocks
        self.assertTrue(camera.json("verify")["ok"])
        image = bytearray(camera.mirror.read_bytes())
        image[700] ^= 0x01
        camera.mirror.write_bytes(image)
        result = camera.run("verify")
        self.assertEqual(result.returncode, 4)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0], f"verify: the mirror of {camera.node} (changes not yet committed)")
        self.assertEqual([line.split()[:2] for line in lines[1:]], [["dpc", "MISMATCH"], ["misc", "ok"]])
        report = json.loads(camera.run("--json", "verify").stdout)
        self.assertEqual([b["match"] for b in report["blocks"]], [False, True])
        self.assertEqual(report["blocks"][0]["recorded"], hashlib.md5(pattern(300, 5)).hexdigest())
        self.assertEqual(report["blocks"][0]["computed"], hashlib.md5(bytes(image[688:988])).hexdigest())

    def test_catches_a_changed_dump_file(self):
        camera = Camera(self)
        camera("import", "dpc", camera.file("dpc.bin", pattern(300, 7)))
        camera("commit")
        dump = self.tmpdir / "dump.bin"
        image = bytearray(camera.node.read_bytes())
        image[987] ^= 0xFF
        dump.write_bytes(image)
        self.assertEqual(self.tool("--image", dump, "verify").returncode, 4)
        self.ok("--image", camera.node, "verify")


class ImageFile(ToolTest):
    def leftovers(self):
        return [p for p in self.tmpdir.iterdir() if p.name.startswith("lensunit-eeprom")]

    def test_round_trip_on_a_dump_file(self):
        camera = Camera(self)
        camera("import", "dpc", camera.file("dpc.bin", pattern(200, 8)))
        camera("commit")
        dump = self.tmpdir / "returned.bin"
        shutil.copy(camera.node, dump)
        original = dump.read_bytes()
        stamp = dump.stat().st_mtime_ns
        for command in (["show"], ["--json", "show"], ["get", "optics"], ["map"], ["verify"], ["dump"],
                        ["stat"], ["checksum", "dpc"], ["export", "dpc"], ["export", "param"], ["commit"],
                        ["set", "serialnumber=1234567890"]):
            with self.subTest(command=command):
                self.tool("--image", dump, *command)
                self.assertEqual(dump.read_bytes(), original)
                self.assertEqual(dump.stat().st_mtime_ns, stamp)
                self.assertEqual(self.leftovers(), [])
        self.ok("--image", dump, "set", "serialnumber=RMA0042", "calib_temp=-3")
        self.assertNotEqual(dump.read_bytes(), original)
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.ok("--image", dump, "get", "serialnumber", "calib_temp").stdout, "RMA0042\n-3\n")
        self.ok("--image", dump, "import", "misc", camera.file("misc.bin", b"misc data"))
        self.assertEqual(dump.read_bytes()[888:897], b"misc data")
        self.assertEqual(camera.node.read_bytes(), original)  # the camera is not involved
        self.fails(2, "--image", dump, "--size", "4096", "show")
        self.ok("--image", dump, "erase", "--yes")
        self.assertEqual(set(dump.read_bytes()), {0xFF})
        self.ok("--image", dump, "format", "--yes")
        self.assertEqual(self.ok("--image", dump, "--json", "show").stdout.count('"present": false'), 3)
        self.assertEqual(self.leftovers(), [])

    def test_bytes_past_the_blocks_survive_a_change(self):
        # A mirror is made from the bytes the image uses; what lies past the
        # last block is not read into it, yet stays in the file and in a backup.
        camera = Camera(self)
        camera("import", "dpc", camera.file("dpc.bin", pattern(200, 8)))
        camera("commit")
        image = bytearray(camera.node.read_bytes())
        image[888:] = pattern(2048 - 888, 4)
        camera.node.write_bytes(image)
        dump = self.tmpdir / "returned.bin"
        dump.write_bytes(image)
        self.ok("--image", dump, "set", "serialnumber=RMA0043")
        self.assertEqual(dump.read_bytes()[888:], image[888:])
        camera("set", "serialnumber=RMA0044")
        self.assertEqual(camera.mirror.read_bytes()[888:], b"\xff" * (2048 - 888))
        backup = self.tmpdir / "backup.bin"
        self.assertIn("changes not yet committed", camera("backup", backup).stdout)
        self.assertEqual(backup.read_bytes()[888:], image[888:])
        self.assertEqual(backup.read_bytes()[:688], camera.mirror.read_bytes()[:688])
        camera("commit")
        self.assertEqual(camera.node.read_bytes(), backup.read_bytes())


def wild_image():
    """A 2048-byte image whose header points anywhere: the DPC block over the
    header, acc-cal past the end, misc wrapping round 64 KiB."""
    image = bytearray(b"\xff" * 2048)
    image[0:164] = bytes(164)
    struct.pack_into("<HHHH", image, 0, 0x0102, 300, 300, 10)
    struct.pack_into("<HH", image, 42, 100, 2000)
    struct.pack_into("<HH", image, 80, 0xFFFF, 0xFFF0)
    return bytes(image)


class BadInputs(ToolTest):
    """Hostile files, values and images: each refused with a message and the
    status that says which kind of error, the camera and the files unchanged."""

    def files(self, camera):
        d = camera.dir
        (d / "empty").write_bytes(b"")
        (d / "dir").mkdir()
        os.mkfifo(d / "fifo")
        (d / "big").write_bytes(bytes(1409))
        with open(d / "sparse", "wb") as f:
            f.truncate(1 << 31)
        (d / "p20").write_bytes(pattern(20, 1))
        (d / "p525").write_bytes(bytes(525))
        (d / "odd").write_bytes(bytes(2047))
        (d / "wild.bin").write_bytes(wild_image())
        (d / "short.bin").write_bytes(wild_image()[:100])

    CASES = [
        # (arguments, with --root, status, text in the last message line)
        (["import", "dpc", "empty"], True, 1, "nothing to import"),
        (["import", "dpc", "dir"], True, 1, "not a regular file"),
        (["import", "dpc", "fifo"], True, 1, "not a regular file"),  # a pipe with no writer
        (["import", "dpc", "big"], True, 1, "cannot import big"),
        (["import", "misc", "sparse"], True, 1, "cannot import sparse"),
        (["import", "dpc", "missing"], True, 1, "cannot open missing"),
        (["import", "param", "p20", "--used", "49"], True, 2, "--used"),
        (["import", "param", "p20", "--used", "-1"], True, 2, "--used"),
        (["import", "param", "p525", "--used", "1"], True, 1, "a parameter block has 524"),
        (["set", "serialnumber=ABCDEFGHIJ"], True, 2, "serialnumber"),
        (["set", "front_serialnumber=ABCDEFGHIJKL"], True, 2, "front_serialnumber"),
        (["set", "site_id=ABCDEF"], True, 2, "site_id"),
        (["set", "calib_temp=32768"], True, 2, "calib_temp"),
        (["set", "calib_temp=-32769"], True, 2, "calib_temp"),
        (["set", "dpc_data_format=0"], True, 2, "dpc_data_format"),
        (["set", "misc_data_format=5"], True, 2, "misc_data_format"),
        (["set", "optics=nosuch"], True, 2, "optics"),
        (["apply", "dir"], True, 1, "not a regular file"),  # was an uncaught exception
        (["apply", "fifo"], True, 1, "not a regular file"),
        (["apply", "missing"], True, 1, "cannot open missing"),
        (["restore", "odd", "--yes"], True, 1, "2047 bytes"),
        (["restore", "empty", "--yes"], True, 1, "0 bytes"),
        (["restore", "dir", "--yes"], True, 1, "not a regular file"),
        (["restore", "fifo", "--yes"], True, 1, "not a regular file"),
        (["--size", "0", "show"], True, 2, "--size"),
        (["--size", "4294967296", "show"], True, 2, "--size"),
        (["--bus", "-1", "show"], True, 2, "--bus"),
        (["--image", "short.bin", "show"], False, 1, "short.bin"),
        (["--image", "empty", "show"], False, 1, "at least 688"),
        (["--image", "dir", "show"], False, 1, "not a regular file"),
        # The type before the size: a pipe has no size, and a directory on a
        # tmpfs holds fewer bytes than an image.
        (["--image", "fifo", "show"], False, 1, "not a regular file"),
        (["--image", "/dev/null", "show"], False, 1, "not a regular file"),
        (["--image", "wild.bin", "export", "dpc", "out"], False, 1, "cannot export the dpc block"),
        (["--image", "wild.bin", "verify"], False, 1, "corrupt"),
        (["--image", "wild.bin", "import", "misc", "p20"], False, 1, "corrupt"),
        (["--image", "wild.bin", "set", "serialnumber=A"], False, 1, "corrupt"),
    ]

    def test_each_is_refused_and_changes_nothing(self):
        camera = Camera(self)
        self.files(camera)
        before = camera.snapshot()
        listing = sorted(p.name for p in camera.dir.iterdir())
        images = {name: (camera.dir / name).read_bytes() for name in ("wild.bin", "short.bin")}
        for args, on_camera, status, text in self.CASES:
            with self.subTest(args=args):
                full = camera.args(*args) if on_camera else args
                message = self.fails(status, *full, cwd=camera.dir, stdin=subprocess.DEVNULL)
                self.assertIn(text, message)
                self.assertEqual(camera.snapshot(), before)
                self.assertEqual(sorted(p.name for p in camera.dir.iterdir()), listing)
                for name, data in images.items():
                    self.assertEqual((camera.dir / name).read_bytes(), data)
                self.assertEqual(list(self.tmpdir.iterdir()), [])

    def test_a_wild_header_still_reports(self):
        camera = Camera(self)
        self.files(camera)
        for command in (["show"], ["stat"], ["dump"], ["map"], ["--json", "show"]):
            with self.subTest(command=command):
                self.ok("--image", camera.dir / "wild.bin", *command)
        self.assertEqual((camera.dir / "wild.bin").read_bytes(), wild_image())


class Maintenance(ToolTest):
    def test_reports_format_erase_and_commit(self):
        camera = Camera(self)
        self.assertIn("  version: 1.2\n", camera("dump").stdout)
        self.assertIn("EEPROM total size: 2048 (bytes)\n", camera("stat").stdout)
        stat = camera.json("stat")
        self.assertEqual((stat["free_user_size"], stat["free_by_count"]), (1360, 1408))
        camera("set", "site_id=A1")
        self.assertNotEqual(camera.mirror.read_bytes(), camera.node.read_bytes())
        committed = camera.mirror.read_bytes()
        self.assertIn("committed", camera("commit").stdout)
        self.assertFalse(camera.mirror.exists())
        self.assertEqual(camera.node.read_bytes(), committed)
        self.assertIn("nothing to commit", camera("commit").stdout)
        self.assertFalse(camera.mirror.exists())
        self.assertIn("in step with the EEPROM", camera("show").stdout)
        camera("erase", "--yes")
        self.assertEqual(set(camera.mirror.read_bytes()), {0xFF})
        camera("format", "-y")
        self.assertEqual(camera("get", "site_id").stdout, "unset\n")

    def test_confirmation_at_a_terminal(self):
        camera = Camera(self)
        camera("set", "site_id=A1")
        before = camera.snapshot()
        for answer, status in ((b"n\n", 1), (b"y\n", 0)):
            master, slave = pty.openpty()
            try:
                os.write(master, answer)
                result = self.tool(*camera.args("format"), stdin=slave)
            finally:
                os.close(slave)
                os.close(master)
            self.assertEqual(result.returncode, status, result.stderr)
            if status:
                self.assertEqual(camera.snapshot(), before)
        self.assertEqual(camera("get", "site_id").stdout, "unset\n")

    def test_map(self):
        camera = Camera(self)
        camera("import", "dpc", camera.file("dpc.bin", pattern(300, 9)))
        text = camera("map").stdout
        bar = next(line for line in text.splitlines() if line.startswith("|"))
        self.assertEqual(len(bar), 66)
        self.assertEqual(bar[1:6] + bar[-1:], "HHHHH|")
        self.assertIn("D", bar)
        self.assertNotIn("\x1b[", text)
        regions = camera.json("map")["regions"]
        self.assertEqual([(r["name"], r["offset"], r["size"]) for r in regions],
                         [("header", 0, 164), ("parameters", 164, 524), ("dpc", 688, 300),
                          ("free", 988, 1060)])
        # Read whole: one read may return only the uncoloured title line.
        _, coloured = on_terminal(
            lambda tty: self.tool(*camera.args("map"), stdout=tty, stderr=subprocess.DEVNULL))
        self.assertIn("\x1b[", coloured)


class Commit(ToolTest):
    # With the snapshot standing in for the part, a second line says that only
    # the bytes written were compared, and how to compare everything.
    COMMITTED = re.compile(r"committed (\d+) bytes? in (\d+) runs? of 2048, read back and checked\n"
                           r"(?:what the EEPROM held was known from the mirror's snapshot, so only the "
                           r"bytes written were compared; 'lensunit-eeprom commit --full' .*\n)?")

    def calibrated(self):
        camera = Camera(self)
        camera("set", "serialnumber=LU2407001", "calib_temp=25")
        camera("commit")
        return camera

    def test_commit_writes_only_what_changed_and_says_so(self):
        camera = self.calibrated()
        camera("set", "calib_temp=31")
        wanted = camera.mirror.read_bytes()
        written, runs = map(int, self.COMMITTED.fullmatch(camera("commit").stdout).groups())
        self.assertEqual((written, runs), (1, 1))
        self.assertEqual(camera.node.read_bytes(), wanted)
        self.assertFalse(camera.mirror.exists())
        self.assertEqual(list(camera.mirror.parent.iterdir()), [])  # the snapshot went too

        camera("set", "serialnumber=LU2407002", "site_id=B7")
        report = camera.json("commit")
        self.assertEqual((report["committed"], report["verified"], report["snapshot_used"],
                          report["full_copy"], report["total_size"]), (True, True, True, False, 2048))
        # A byte of the serial number, "B7" and its NUL, a byte of the bytes in use.
        self.assertEqual((report["bytes_written"], report["runs"]), (5, 3))
        self.assertEqual(camera("get", "serialnumber", "site_id").stdout, "LU2407002\nB7\n")

        camera("set", "site_id=B7")  # a mirror that holds what the EEPROM holds
        self.assertEqual(camera("commit").stdout,
                         "committed 0 bytes of 2048: the EEPROM already held the mirror\n")
        self.assertFalse(camera.mirror.exists())

    def test_diff_and_dry_run_name_the_pending_changes_and_change_nothing(self):
        camera = self.calibrated()
        camera("set", "serialnumber=LU2407009", "calib_temp=-4")
        camera("import", "dpc", camera.file("dpc.bin", pattern(300, 3)))
        mirror = bytearray(camera.mirror.read_bytes())
        mirror[2000:2003] = b"raw"
        camera.mirror.write_bytes(mirror)
        # Past what the mirror was read from, its bytes stand for the part's:
        # no pending change, as a commit never writes them.
        unread = [(c["kind"], c.get("name")) for c in camera.json("diff")["changes"]]
        self.assertEqual(unread[-1], ("block", "dpc"))
        # A mirror an earlier build made, a whole copy: every byte is its own.
        camera.mirror.with_name(camera.mirror.name + ".ranges").unlink()
        snapshot = camera.mirror.with_name(camera.mirror.name + ".snapshot")
        before = (camera.snapshot(), snapshot.read_bytes())

        report = camera.json("diff")
        names = [(c["kind"], c.get("name")) for c in report["changes"]]
        self.assertEqual(names, [("header", "size"), ("header", "size_dpc"), ("header", "checksum_dpc"),
                                 ("field", "calib_temp"), ("field", "serialnumber"), ("block", "dpc"),
                                 ("raw", None)])
        self.assertEqual(report["changes"][3]["value"], -4)
        self.assertEqual(report["changes"][4]["value"], "LU2407009")
        self.assertEqual({k: report["changes"][6][k] for k in ("offset", "size", "changed")},
                         {"offset": 2000, "size": 3, "changed": 3})
        text = camera("diff").stdout
        self.assertIn(f"the mirror differs from {camera.node} in ", text)
        for line in ("field  serialnumber", "now LU2407009", "block  dpc", "raw    2000-2002",
                     "header checksum_dpc"):
            self.assertIn(line, text)

        dry = camera("commit", "--dry-run").stdout
        written = re.match(r"would commit (\d+ bytes in \d+ runs) of 2048; nothing written\n",
                           dry).group(1)
        # One account of the runs: the commit's, each with the changes inside it.
        self.assertIn(f"a commit writes {written}:\n", text)
        self.assertEqual(dry.split("\n", 1)[1], text.split("\n", 1)[1])
        self.assertRegex(text, r"\n  run 1 of \d+: bytes 2-\d+ \(\d+ bytes\)\n    header size ")
        dry_json = camera.json("commit", "--dry-run")
        self.assertEqual((dry_json["dry_run"], dry_json["snapshot_used"]), (True, True))
        self.assertEqual(dry_json["changes"], report["changes"])
        self.assertEqual(dry_json["commit_runs"], report["commit_runs"])
        self.assertEqual((report["bytes"], report["runs"]), (dry_json["bytes_written"], dry_json["runs"]))
        self.assertEqual(sum(r["size"] for r in report["commit_runs"]), report["bytes"])
        self.assertLess(report["differing"], report["bytes"])  # single equal bytes are written too
        self.assertEqual((camera.snapshot(), snapshot.read_bytes()), before)

        wanted = camera.mirror.read_bytes()
        self.assertEqual(camera.json("commit")["bytes_written"], dry_json["bytes_written"])
        self.assertEqual(camera.node.read_bytes(), wanted)
        self.assertIn("nothing to commit", camera("commit", "--dry-run").stdout)
        camera("set", "calib_temp=-4")  # the value the EEPROM holds already
        self.assertEqual(camera("diff").stdout, "no pending changes: the EEPROM holds the mirror\n")
        self.assertEqual(self.ok("--image", camera.node, "diff").stdout,
                         "no pending changes: with --image each command writes into the file\n")
        # The marker has no getter; the diff still names what it becomes.
        camera("set", "mcu_layout=extended")
        self.assertIn("    field  mcu_layout         2 of 2 bytes at 198 differ, now extended\n",
                      camera("diff").stdout)
        self.assertEqual([c.get("value") for c in camera.json("diff")["changes"]], ["extended"])

    def test_full_commit_writes_the_whole_part(self):
        camera = self.calibrated()
        camera("set", "site_id=Z9")
        wanted = camera.mirror.read_bytes()
        self.assertEqual(camera("commit", "--full").stdout,
                         "committed 2048 bytes in 1 run of 2048, read back and checked (full copy)\n")
        self.assertEqual(camera.node.read_bytes(), wanted)
        self.assertIn("does not take --full", self.fails(2, *camera.args("diff", "--full")))

    def test_a_terminal_hears_of_whole_part_steps_on_a_large_part(self):
        camera = Camera(self, size=0x20000)
        camera("set", "site_id=V2")  # no notice off a terminal
        result, said = on_terminal(lambda tty: self.tool(*camera.args("commit", "--full"),
                                                         stderr=tty, stdout=subprocess.PIPE))
        self.assertEqual(result.returncode, 0)
        self.assertIn("writing the whole EEPROM and reading it back: 100% 131072 of 131072 bytes", said)
        result = self.tool(*camera.args("show"), stderr=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(result.stderr, b"")

    def test_a_part_that_keeps_nothing_fails_with_the_mirror_kept(self):
        camera = self.calibrated()
        camera("set", "site_id=Q1")
        wanted = camera.mirror.read_bytes()
        saved = camera.node.read_bytes()
        ranges = camera.mirror.with_name(camera.mirror.name + ".ranges")
        camera.node.unlink()
        camera.node.symlink_to("/dev/null")
        # Where the mirror was not read from the part, the part must give its
        # bytes before a whole write: nothing is written.
        message = self.fails(1, *camera.args("--size", "2048", "commit"))
        self.assertIn("cannot read " + str(camera.node), message)
        self.assertEqual(camera.mirror.read_bytes(), wanted)
        # A mirror an earlier build made, a whole copy, is written whole.
        ranges.unlink()
        message = self.fails(4, *camera.args("--size", "2048", "commit"))
        self.assertIn(f"Failed to verify EEPROM {camera.node} after update: 2048 bytes differ, "
                      "mirror kept\n", message)
        self.assertEqual(camera.mirror.read_bytes(), wanted)
        camera.node.unlink()
        camera.node.write_bytes(saved)
        self.assertRegex(camera("commit").stdout, self.COMMITTED)
        self.assertEqual(camera.node.read_bytes(), wanted)


@unittest.skipIf(os.environ.get("LENSUNIT_TEST_NO_SIM_MCU") == "1", "the build uses the device's bus library")
class Mcu(ToolTest):
    def registers(self, camera):
        lines = camera.mcu_state.read_text().splitlines()
        return {tuple(int(x, 16) for x in line.split()[:3]): int(line.split()[3], 16)
                for line in lines if line and not line.startswith("#")}

    def test_write_brings_the_mcu_in_step(self):
        camera = Camera(self)
        self.assertEqual(camera("mcu", "magic").stdout, "0xffff basic layout (no marker written)\n")
        camera("set", "calib_temp=25", "focus_offset=-2")
        self.assertFalse(camera.json("mcu", "read")["in_step"])
        camera("mcu", "write", "--dev", "3")
        regs = self.registers(camera)
        self.assertEqual((regs[(9, 3, 0)], regs[(9, 3, 5)], regs[(9, 3, 3)]), (0xBB, 0xFE, 25))
        self.assertFalse(any(dev == 0 for (_, dev, _) in regs))
        report = camera.json("mcu", "read", "--dev", "3")
        self.assertTrue(report["in_step"])
        self.assertEqual((report["mcu"]["focus_offset"], report["mcu"]["zoom1_offset"]), (-2, None))
        self.assertEqual(camera.json("mcu", "magic", "--dev", "3")["layout"], "basic")

    def test_write_records_the_basic_marker(self):
        camera = Camera(self)
        camera("set", "calib_temp=30")
        self.assertEqual(camera.json("show")["mcu_layout"], "unset")
        camera("mcu", "write")
        self.assertEqual(camera.json("show")["mcu_layout"], "basic")

    def test_a_write_with_nothing_to_send_marks_nothing(self):
        # An MCU that holds the values already is not written, so the block
        # keeps its unset marker and no mirror is left to commit.
        camera = Camera(self)
        camera("commit")
        text = camera("mcu", "write").stdout
        self.assertNotIn("marked", text)
        self.assertFalse(camera.mirror.exists())
        self.assertFalse(camera.json("mcu", "write")["marked_basic"])
        self.assertEqual(camera.json("show")["mcu_layout"], "unset")

    def test_extended_layout(self):
        camera = Camera(self)
        camera("set", "zoom1_offset=7", "zoom2_offset=-9")
        camera("mcu", "write")
        report = camera.json("mcu", "read")
        self.assertEqual((report["layout"], report["mcu"]["zoom2_offset"], report["in_step"]),
                         ("extended", -9, True))


class Sim(ToolTest):
    def test_create_lays_out_a_camera(self):
        root = self.tmpdir / "cam"
        self.ok("sim", "create", root, "--bus", "5", "--size", "4096")
        node = root / "sys/bus/i2c/devices/5-0050/eeprom"
        self.assertEqual(node.read_bytes(), b"\xff" * 4096)
        self.assertTrue((root / "lib/persistent").is_dir())
        self.assertTrue((root / "dev/cam0").exists())
        self.assertEqual((root / "sim/mcu.state").read_bytes(), b"")
        self.fails(1, "sim", "create", root, "--bus", "5")
        self.assertEqual(self.ok("--root", root, "--bus", "5", "--json", "stat").stdout.count("4096"), 1)
        self.ok("sim", "create", self.tmpdir / "default")
        self.assertEqual((self.tmpdir / "default/sys/bus/i2c/devices/2-0050/eeprom").stat().st_size, 2048)


class Concurrency(ToolTest):
    FIELDS = ("serialnumber", "calib_temp", "focus_offset", "zoom_offset", "zoom1_offset",
              "zoom2_offset", "image_center_x", "image_center_y")

    @staticmethod
    def value(field, index, round):
        return f"R{round:02d}" if field == "serialnumber" else (index + 1) * 100 + round

    def start(self, camera, *args):
        return subprocess.Popen(TOOL + [str(a) for a in camera.args(*args)], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self, process):
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, err.decode())
        return out.decode()

    def test_eight_commands_at_once_lose_no_update(self):
        camera = Camera(self)
        for round in range(20):
            wanted = {f: self.value(f, i, round) for i, f in enumerate(self.FIELDS)}
            setters = [self.start(camera, "set", f"{f}={v}") for f, v in wanted.items()]
            reader = self.start(camera, "--json", "get", *self.FIELDS)
            for process in setters:
                self.finish(process)
            json.loads(self.finish(reader))  # a whole answer, whatever it saw
            self.assertEqual(camera.json("get", *self.FIELDS), wanted, f"round {round}")

    def test_a_busy_eeprom_is_a_clear_failure_that_changes_nothing(self):
        camera = Camera(self)
        camera("set", "calib_temp=7")
        before = camera.snapshot()
        with open(camera.node, "r+b") as held:
            import fcntl
            fcntl.lockf(held, fcntl.LOCK_EX)  # as another command holds it
            message = self.fails(3, *camera.args("--wait", "0", "set", "calib_temp=8"))
            self.assertIn("another command is using it", message)
            self.fails(3, *camera.args("--wait", "1", "get", "calib_temp"))
        self.assertEqual(camera.snapshot(), before)
        self.assertEqual(camera.json("get", "calib_temp"), {"calib_temp": 7})
        self.fails(2, *camera.args("--wait", "soon", "get", "calib_temp"))


@unittest.skipIf(os.environ.get("LENSUNIT_TEST_NO_SIM_MCU") == "1", "the build uses the device's bus library")
class Calibration(ToolTest):
    def test_the_calibration_run(self):
        camera = self.tmpdir / "camera"
        result = subprocess.run(["bash", str(CALIBRATION_RUN), str(camera)] + TOOL,
                                capture_output=True, env=self.env, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())
        text = result.stdout.decode()
        for expected in ("LU2407001", "qn214vx", "-12", "dpc      ok", "in step with"):
            self.assertIn(expected, text)
        node = camera / "sys/bus/i2c/devices/2-0050/eeprom"
        self.assertFalse((camera / "lib/persistent/eeprom-2.dat").exists())
        show = json.loads(self.ok("--image", node, "--json", "show").stdout)
        self.assertEqual((show["fields"]["serialnumber"], show["fields"]["optics"],
                          show["fields"]["focus_offset"], show["blocks"]["dpc"]["size"]),
                         ("LU2407001", "qn214vx", -12, 300))

# The preload shim of tests/crash, which fails or counts chosen file calls.
IO_SHIM = os.environ.get("LENSUNIT_TEST_IO_SHIM")
SIM_MCU = os.environ.get("LENSUNIT_TEST_NO_SIM_MCU") != "1"
GOLDEN = HERE.parent / "layout" / "golden-2048.bin"


def patch(path, offset, data):
    image = bytearray(Path(path).read_bytes())
    image[offset:offset + len(data)] = data
    Path(path).write_bytes(image)


def dead_pid():
    """The id of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


R = ("--root", "{root}")


def step_set(*assignments):
    return R + ("set",) + assignments


def odd_mirror(camera):
    camera.mirror.write_bytes(camera.node.read_bytes()[:1024])


def linked_mirror(camera):
    target = camera.dir / "elsewhere.bin"
    target.write_bytes(bytes(1000))
    camera.mirror.symlink_to(target)


def interrupted_record(camera):
    # What a commit cut short leaves beside the mirror: the record.
    pathlib.Path(str(camera.mirror) + ".committing").write_text(
        "a commit of this mirror to the EEPROM has begun\n")


def nothing_persistent(test, camera, result):
    test.assertEqual(list(camera.mirror.parent.iterdir()), [])


def stale_tree(camera):
    tree = camera.test.tmpdir / f"lensunit-eeprom.{dead_pid()}.AbCdEf"
    (tree / "lib/persistent").mkdir(parents=True)
    (tree / "lib/persistent/eeprom-2.dat").write_bytes(camera.node.read_bytes())


def json_map_inside(test, camera, result):
    regions = json.loads(result.stdout)["regions"]
    test.assertTrue(all(r["offset"] + r["size"] <= 2048 for r in regions), regions)


def strings_within_width(test, camera, result):
    fields = json.loads(result.stdout)["fields"]
    for name, width in (("serialnumber", 10), ("front_serialnumber", 12), ("site_id", 6)):
        if fields[name] is not None:
            test.assertLessEqual(len(fields[name].encode("utf-8", "surrogatepass")), 3 * width, name)
            test.assertLessEqual(len(fields[name]), width, name)


def only_serial_unterminated(test, camera, result):
    test.assertEqual(camera.json("show")["unterminated"], ["serialnumber"])


def kept_other_blocks(test, camera, result):
    show = camera.json("show")
    test.assertEqual((show["blocks"]["dpc"]["present"], show["blocks"]["misc"]["offset"]), (False, 688))
    test.assertEqual(show["fields"]["serialnumber"], "AB12")
    test.assertEqual(camera.run("export", "misc").stdout, pattern(100, 2))
    test.assertEqual(show["bytes_in_use"], 104)
    camera("verify")


def replaced_block(test, camera, result):
    show = camera.json("show")
    test.assertEqual((show["blocks"]["dpc"]["size"], show["blocks"]["misc"]["offset"]), (100, 788))
    test.assertEqual(camera.run("export", "dpc").stdout, pattern(100, 9))
    camera("verify")


def basic_again(test, camera, result):
    test.assertEqual(camera("get", "zoom1_offset", "mcu_layout").stdout, "unset\nbasic\n")
    test.assertEqual(camera.json("show")["bytes_in_use"], 0)


def string_unset(test, camera, result):
    test.assertEqual(camera("get", "serialnumber").stdout, "unset\n")
    test.assertEqual(camera.json("show")["bytes_in_use"], 0)


def json_error(test, camera, result):
    error = json.loads(result.stderr.decode().splitlines()[-1])
    test.assertEqual((error["status"], "nosuch" in error["error"]), (2, True))


# What misled a new user, one row per scenario: the steps before, the command,
# its exit status, texts its output must hold and must not hold, whether a
# mirror is left, whether the command left the EEPROM node as it was, and a
# further check.  Every row starts from a formatted, committed camera (no
# mirror) and must leave no temporary tree.
SCENARIOS = [
    ("a reading command leaves no mirror", [], R + ("get", "serialnumber"), 0, ["unset"], [],
     False, True, None),
    ("a change made on the EEPROM itself is seen",
     [R + ("get", "serialnumber"), ("--image", "{node}", "set", "serialnumber=SECOND")],
     R + ("show",), 0, ["SECOND", "no changes pending"], ["not yet committed"], False, True, None),
    ("commit then writes no old value back",
     [R + ("get", "serialnumber"), ("--image", "{node}", "set", "serialnumber=SECOND")],
     R + ("commit",), 0, ["nothing to commit"], [], False, True, None),
    ("--size below the node's is a usage error", [], R + ("--size", "1024", "show"), 2,
     ["--force-size"], [], False, True, None),
    ("--size above the node's is a usage error", [], R + ("--size", "4096", "show"), 2,
     ["does not match the 2048 bytes"], ["Fail to read"], False, True, None),
    ("--force-size reads, and leaves no mirror", [], R + ("--size", "1024", "--force-size", "stat"),
     0, ["1024"], [], False, True, None),
    ("a mirror of the wrong size is named, with the way out", [odd_mirror], R + ("set", "serialnumber=X"), 1,
     ["holds 1024 bytes", "'lensunit-eeprom discard --yes' removes it"], [], True, True, None),
    ("a reading command leaves a mirror of the wrong size alone and reads the part",
     [odd_mirror], R + ("verify",), 0,
     ["holds 1024 bytes, not the 2048 of the EEPROM: not used, reading the EEPROM itself"], [],
     True, True, None),
    ("show names a mirror of the wrong size as unused, with what removes it", [odd_mirror],
     R + ("show",), 0,
     ["mirror {mirror} holds 1024 bytes, not the 2048 of the EEPROM: not used",
      "'lensunit-eeprom discard --yes' removes it"], ["no changes pending", "in step"], True, True,
     None),
    # A link in the mirror's place is named as one, with its own size and the
    # way to remove it: never as a mirror of another size for discard, which
    # refuses links.
    ("a linked mirror is named as a link", [linked_mirror], R + ("set", "serialnumber=X"), 1,
     ["the mirror {mirror} is a symbolic link (", "bytes itself)", "'rm {mirror}'"],
     ["another --size", "1000 bytes", "discard' removes it"], True, True, None),
    ("discard names a linked mirror as a link", [linked_mirror], R + ("discard", "--yes"), 1,
     ["is a symbolic link", "'rm {mirror}'"], ["1000 bytes", "cannot start"], True, True, None),
    ("show names a linked mirror as a link", [linked_mirror], R + ("show",), 1,
     ["is a symbolic link", "'rm {mirror}'"], ["cannot start"], True, True, None),
    ("with an interrupted commit's record show names the forced discard",
     [step_set("site_id=A1"), interrupted_record], R + ("show",), 0,
     ["'lensunit-eeprom discard --force' drops them"], ["'lensunit-eeprom discard' drops"], True,
     True, None),
    ("discard removes a mirror of the wrong size", [odd_mirror], R + ("discard", "--yes"), 0,
     ["removed the mirror"], [], False, True, nothing_persistent),
    ("discard asks before it drops changes made with another --size",
     [step_set("--size", "1024", "--force-size", "serialnumber=X")], R + ("discard",), 2,
     ["give --yes to go ahead"], [], True, True, None),
    ("discard drops changes made with another --size, leaving nothing",
     [step_set("--size", "1024", "--force-size", "serialnumber=X")], R + ("discard", "--yes"), 0,
     ["discarded the changes in {mirror}"], ["Failed to use mirror"], False, True,
     nothing_persistent),
    ("erase says that only the mirror changed", [], R + ("erase", "--yes"), 0,
     ["erased the mirror of {node}: 2048 bytes of 0xFF; run 'lensunit-eeprom commit' to write it"],
     [], True, True, None),
    ("format says that only the mirror changed", [], R + ("format", "--yes"), 0,
     ["formatted the mirror of {node}: header version 1.2, no data blocks; "
      "run 'lensunit-eeprom commit' to write it"], [], True, True, None),
    ("set says where the change went", [], R + ("set", "site_id=A1"), 0,
     ["set site_id in the mirror of {node}; run 'lensunit-eeprom commit' to write it"], [],
     True, True, None),
    ("show tells pending changes", [step_set("site_id=A1")], R + ("--json", "show"), 0,
     ['"pending": true', '"source": "mirror"'], [], True, True, None),
    ("discard throws the pending changes away", [step_set("site_id=A1")],
     R + ("discard", "--yes"), 0, ["discarded the changes in {mirror}"], [], False, True, None),
    ("discard asks before it throws changes away", [step_set("site_id=A1")], R + ("discard",), 2,
     ["give --yes"], [], True, True, None),
    ("mcu read says it compares with the mirror", [step_set("calib_temp=5")],
     R + ("mcu", "read"), 0, ["differs from the mirror of {node} (changes not yet committed)"], [],
     True, True, "mcu"),
    ("mcu read says it compares with the EEPROM", [], R + ("mcu", "read"), 0,
     ["in step with the EEPROM {node}"], [], False, True, "mcu"),
    ("commit warns when the MCU differs", [step_set("focus_offset=5")], R + ("commit",), 0,
     ["committed", "warning: the MCU (dev 0) differs from the committed values: focus_offset 5"],
     [], False, False, "mcu"),
    ("an erased EEPROM is not formatted", [R + ("erase", "--yes"), R + ("commit",)],
     R + ("set", "calib_temp=1"), 1, ["is not formatted", "run 'lensunit-eeprom format' first"], [],
     False, True, None),
    ("a DPC offset of 16 is corrupt, never 'format'",
     [lambda camera: patch(camera.node, 6, b"\x10\x00")], R + ("verify",), 1,
     ["offset_dpc 16 lies before the data area"], ["lensunit-eeprom format"], False, True, None),
    ("good data under an erased version is corrupt",
     [lambda camera: (camera.dir / "g.bin").write_bytes(b"\xff\xff" + GOLDEN.read_bytes()[2:])],
     ("--image", "{dir}/g.bin", "set", "calib_temp=1"), 1, ["version reads erased"],
     ["run 'lensunit-eeprom format'"], None, True, None),
    ("a cut dump is corrupt", [lambda camera: (camera.dir / "cut.bin").write_bytes(GOLDEN.read_bytes()[:900])],
     ("--image", "{dir}/cut.bin", "show"), 0, ["header corrupt", "size_dpc 300 at 788 runs past the end"],
     ["run 'lensunit-eeprom format'"], None, True, None),
    ("an oversized block shows no wrapped figures", [lambda camera: patch(camera.node, 4, b"\x00\xff")],
     R + ("show",), 0, ["parameters corrupt", "size 0 (bytes in use) is less than the blocks' 65280"],
     ["4294"], False, True, None),
    ("map never draws outside the part", [lambda camera: patch(camera.node, 4, b"\x00\xff")],
     R + ("--json", "map"), 0, [], [], False, True, json_map_inside),
    ("a random image shows strings within their fields",
     [lambda camera: (camera.dir / "random.bin").write_bytes(pattern(2048, 3))],
     ("--image", "{dir}/random.bin", "--json", "show"), 0, ['"header": "corrupt"'], [], None, True,
     strings_within_width),
    ("a file far larger than an EEPROM is refused",
     [lambda camera: os.truncate(camera.file("big.bin", b""), 17 << 20)],
     ("--image", "{dir}/big.bin", "show"), 1, ["give --size 17825792"], [], None, True, None),
    ("remove takes one block out and keeps the rest",
     [lambda camera: camera("import", "dpc", camera.file("dpc.bin", pattern(300, 1))),
      lambda camera: camera("import", "misc", camera.file("misc.bin", pattern(100, 2))),
      step_set("serialnumber=AB12")],
     R + ("remove", "dpc"), 0, ["removed the 300-byte dpc block from the mirror of {node}"], [],
     True, True, kept_other_blocks),
    ("import --replace puts new content in a block's place",
     [lambda camera: camera("import", "dpc", camera.file("dpc.bin", pattern(300, 1))),
      lambda camera: camera("import", "misc", camera.file("misc.bin", pattern(100, 2))),
      lambda camera: camera.file("new.bin", pattern(100, 9))],
     R + ("import", "--replace", "dpc", "{dir}/new.bin"), 0, ["imported 100 bytes"], [], True, True,
     replaced_block),
    ("import of a present block says how to replace it",
     [lambda camera: camera("import", "dpc", camera.file("dpc.bin", pattern(300, 1)))],
     R + ("import", "dpc", "{dir}/dpc.bin"), 1, ["'import --replace dpc FILE' replaces it"], [],
     True, True, None),
    ("a mistaken zoom1 offset can be undone", [step_set("zoom1_offset=4")],
     R + ("set", "zoom1_offset=", "mcu_layout=basic"), 0, ["set zoom1_offset, mcu_layout"], [], True,
     True, basic_again),
    ("FIELD= unsets a string", [step_set("serialnumber=AB")], R + ("set", "serialnumber="), 0,
     [], [], True, True, string_unset),
    ("the word unset is no value", [], R + ("set", "serialnumber=unset"), 2,
     ["give serialnumber= to unset it"], [], False, True, None),
    ("a stored word unset reads apart from an unset field",
     [lambda camera: patch(camera.node, 164 + 8, b"unset\x00")], R + ("get", "serialnumber", "site_id"),
     0, ['"unset"\nunset\n'], [], False, True, None),
    ("an unterminated string is marked as such",
     [lambda camera: patch(camera.node, 164 + 8, b"ABCDEFGHIJ")], R + ("show",), 0,
     ["serialnumber         ABCDEFGHI (unterminated)\n", "site_id              unset\n"], [], False,
     True, only_serial_unterminated),
    ("strings refuse control characters", [], R + ("set", "serialnumber=A\nB"), 2,
     ["control characters are not allowed"], [], False, True, None),
    ("string widths are bytes", [], R + ("set", "site_id=\u00c4\u00c4\u00c4"), 2, ["at most 5 bytes fit"],
     [], False, True, None),
    ("--dev takes 0 to 255", [], R + ("--dev", "-1", "mcu", "read"), 2, ["from 0 to 255"], [], False,
     True, None),
    ("mcu with --image needs a simulated MCU", [], ("--image", "{node}", "mcu", "write"), 2,
     ["LENSUNIT_COMM_SIM_STATE"], ["in step"], False, True, None),
    ("an unknown help topic says so", [], ("help", "bogus"), 2,
     ["unknown help topic 'bogus'", "Try 'lensunit-eeprom --help'"], ["help help"], False, True, None),
    ("get mcu_layout works", [], R + ("get", "mcu_layout"), 0, ["unset\n"], [], False, True, None),
    ("-V prints every version", [], ("-V",), 0,
     ["lensunit-eeprom 1.2", "library 1.2", "header format 1.2"], [], False, True, None),
    ("a killed --image command's tree goes at the next start", [stale_tree],
     ("--image", "{node}", "show"), 0, ["shown as the image file holds it"], [], False, True, None),
    ("errors are JSON with --json", [], R + ("--json", "get", "nosuch"), 2, ['"status":2'], [], False,
     True, json_error),
]


class Truth(ToolTest):
    def leftovers(self):
        return [p.name for p in self.tmpdir.iterdir() if p.name.startswith("lensunit-eeprom")]

    def test_scenarios(self):
        for name, steps, command, status, expected, unexpected, mirror, node_kept, check in SCENARIOS:
            if check == "mcu" and not SIM_MCU:
                continue
            with self.subTest(name):
                camera = Camera(self)
                camera("commit")
                names = {"root": camera.dir, "node": camera.node, "mirror": camera.mirror,
                         "dir": camera.dir}
                for step in steps:
                    if callable(step):
                        step(camera)
                    else:
                        self.ok(*(a.format(**names) for a in step))
                node = camera.node.read_bytes()
                result = self.tool(*(a.format(**names) for a in command))
                output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
                self.assertEqual(result.returncode, status, output)
                for text in expected:
                    self.assertIn(text.format(**names), output)
                for text in unexpected:
                    self.assertNotIn(text, output)
                if mirror is not None:
                    self.assertEqual(camera.mirror.exists(), mirror, output)
                if node_kept:
                    self.assertEqual(camera.node.read_bytes(), node)
                self.assertEqual(self.leftovers(), [])
                if callable(check):
                    check(self, camera, result)

    def test_killed_image_commands_leave_no_tree_behind(self):
        # A large part, so that kills land while a tree exists; each tree left
        # is named after its dead process and swept by the next start.
        camera = Camera(self, size=0x20000)
        camera("commit")
        dump = self.tmpdir / "dump.bin"
        shutil.copy(camera.node, dump)
        for delay in range(40):
            child = subprocess.Popen(TOOL + ["--image", str(dump), "verify"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay / 4000)
            child.kill()
            child.wait()
        self.ok("--image", dump, "show")
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(dump.read_bytes(), camera.node.read_bytes())

    def test_one_free_space_figure(self):
        camera = Camera(self)
        camera("set", "serialnumber=LU2407001", "front_serialnumber=FR123456789", "site_id=ZRH01")
        camera("import", "dpc", camera.file("dpc.bin", pattern(400, 1)))
        free = camera.json("show")["bytes_free"]
        self.assertEqual(free, 2048 - 688 - 400)
        self.assertEqual(camera.json("stat")["free_user_size"], free)
        self.assertEqual(camera.json("map")["bytes_free"], free)
        self.assertIn(f"free    {free} bytes", camera("show").stdout)
        error = self.fails(1, *camera.args("import", "misc", camera.file("big", bytes(free + 1))))
        self.assertIn(f"{free + 1} bytes and {free} are free", error)
        camera("import", "misc", camera.file("fits", bytes(free)))
        self.assertEqual([camera.json(c)[k] for c, k in (("show", "bytes_free"), ("stat", "free_user_size"),
                                                        ("map", "bytes_free"))], [0, 0, 0])
        self.assertFalse([r for r in camera.json("map")["regions"] if r["name"] == "free"])

    def test_declining_a_confirmation_exits_1(self):
        camera = Camera(self)
        camera("set", "site_id=A1")
        before = camera.snapshot()
        for command in ("discard", "erase", "format"):
            master, slave = pty.openpty()
            try:
                os.write(master, b"n\n")
                result = self.tool(*camera.args(command), stdin=slave)
            finally:
                os.close(slave)
                os.close(master)
            self.assertEqual(result.returncode, 1, (command, result.stderr))
            self.assertIn(f"{command}".encode(), result.stderr)
            self.assertIn(f"{camera.node}: cancelled, nothing changed".encode(), result.stderr)
            self.assertEqual(camera.snapshot(), before)

    def test_map_fits_the_terminal(self):
        camera = Camera(self)
        env = dict(self.env, NO_COLOR="1")
        _, text = on_terminal(lambda tty: self.tool(*camera.args("map"), stdout=tty,
                                                    stderr=subprocess.DEVNULL, env=env), (24, 40))
        bar = next(line for line in text.splitlines() if line.startswith("|"))
        self.assertEqual(len(bar), 40)


class Json(ToolTest):
    def test_every_report_has_a_json_form(self):
        camera = Camera(self)
        camera("commit")
        dpc = camera.file("dpc.bin", pattern(120, 4))
        self.assertEqual(camera.json("set", "site_id=A1")["changed"], ["site_id"])
        report = camera.json("import", "dpc", dpc)
        self.assertEqual((report["block"], report["bytes"], report["offset"], report["pending"]),
                         ("dpc", 120, 688, True))
        self.assertEqual(camera.json("dump")["fields"]["size_dpc"], 120)
        self.assertEqual(camera.json("export", "dpc", camera.dir / "out.bin")["bytes"], 120)
        self.assertEqual(camera.json("remove", "dpc")["removed"], "dpc")
        self.assertTrue(camera.json("discard", "--yes")["discarded"])
        camera("set", "calib_temp=3")
        commit = camera.json("commit")
        self.assertTrue(commit["committed"])
        self.assertIn("mcu", commit)
        self.assertIsNone(camera.json("commit")["mirror"])
        if SIM_MCU:
            self.assertEqual(camera.json("mcu", "write")["values"]["calib_temp"], 3)


def main(script, module="__main__"):
    """Runs the tests of module (the caller's __main__) with the tool command
    that follows "--" on the command line."""
    if "--" not in sys.argv:
        sys.exit(f"usage: {script} [unittest arguments] -- TOOL_COMMAND...")
    split = sys.argv.index("--")
    TOOL[:] = sys.argv[split + 1:]
    unittest.main(module=module, argv=sys.argv[:split])


if __name__ == "__main__":
    main("cli_test.py")
