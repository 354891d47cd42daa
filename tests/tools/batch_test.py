#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""lensunit-eeprom batch: a factory script run as one change of one camera.
Two scripts at once leave one whole calibration, a failing or killed script
leaves the part as it was, the script's grammar, and the failure kinds of a
line with their statuses and codes.

    batch_test.py [unittest arguments] -- TOOL_COMMAND...

Runs through the driver of cli_test.py (its Camera and ToolTest).
LENSUNIT_TEST_IO_SHIM names the preloadable shim of tests/crash, which kills
the tool at a chosen file operation; without it the kills come at random
moments.
"""
import concurrent.futures
import fcntl
import hashlib
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import cli_test
from cli_test import IO_SHIM, SIM_MCU, Camera, ToolTest, pattern

SHOWN = ("serialnumber", "front_serialnumber", "calib_temp", "focus_offset", "zoom_offset",
         "image_center_x")


def last_error(stderr):
    """The tool's last JSON error object on standard error."""
    lines = [line for line in stderr.decode().splitlines() if line.startswith("{")]
    return json.loads(lines[-1])


def picture(camera, image=None):
    """The calibration the library sees on camera (or in the file image):
    the fields, and the DPC block by the md5 of its bytes (None when
    absent)."""
    where = ("--image", image) if image else camera.args()
    show = json.loads(camera.test.ok(*where, "--json", "show").stdout)
    exported = camera.test.tool(*where, "export", "dpc")
    dpc = hashlib.md5(exported.stdout).hexdigest() if exported.returncode == 0 else None
    return calibration({name: show["fields"][name] for name in SHOWN}, dpc)


def calibration(fields, dpc_md5):
    """A calibration as pictures compare it."""
    return tuple(sorted(fields.items())), dpc_md5


def documents(text):
    """The JSON documents one after another on standard output: each line's
    own, then the batch's."""
    decoder, found, at = json.JSONDecoder(), [], 0
    text = text.strip()
    while at < len(text):
        document, at = decoder.raw_decode(text, at)
        found.append(document)
        while at < len(text) and text[at].isspace():
            at += 1
    return found


def files_of(camera):
    """Every file of the camera tree with its bytes, but the simulated MCU's:
    a failed script leaves all of them, and makes none."""
    files = {str(p.relative_to(camera.dir)): p.read_bytes()
             for p in sorted(camera.dir.rglob("*")) if p.is_file()}
    return {name: data for name, data in files.items() if not name.startswith("sim")}


def hold_lock(test, path):
    """Holds the EEPROM lock on path as another command would, until the
    file returned is closed: an open-file-description lock, which this
    process's other reads of the file do not drop."""
    held = open(path, "r+b")
    test.addCleanup(held.close)
    fcntl.fcntl(held, fcntl.F_OFD_SETLK, struct.pack("=hh4xqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    return held


class Factory:
    """One camera's calibration as a factory line gives it (identity by set,
    the values by apply, the DPC table by import) and the script for it."""

    def __init__(self, camera, name, seed):
        self.name = name
        identity = {"serialnumber": f"{name}{seed:04d}", "front_serialnumber": f"F{name}{seed:04d}"}
        values = {"calib_temp": 20 + seed, "focus_offset": -seed - 2, "zoom_offset": 100 + seed,
                  "image_center_x": 900 + seed}
        dpc = pattern(200 + 7 * seed, seed)
        self.fields = {**identity, **values}
        self.picture = calibration(self.fields, hashlib.md5(dpc).hexdigest())
        self.dpc = camera.file(f"dpc-{name}{seed}.bin", dpc)
        self.values = camera.file(f"cal-{name}{seed}.json", json.dumps(values).encode())
        self.commands = [
            ["set"] + [f"{k}={v}" for k, v in identity.items()],
            ["apply", str(self.values)],
            ["import", "--replace", "dpc", str(self.dpc)],
            ["get", "serialnumber"],  # a reading line sees the script's changes so far
        ]
        self.script = camera.file(f"{name}{seed}.batch", script_text(self.commands))


def script_text(commands):
    return "".join(" ".join(words) + "\n" for words in commands).encode()


class BatchTest(ToolTest):
    def batch(self, camera, *lines, args=(), flags=(), **kw):
        """Runs lines (strings) as a script file, with the global options
        args and the batch's own flags; the completed process."""
        script = self.tmpdir / "script.batch"
        script.write_bytes("".join(line + "\n" for line in lines).encode())
        return camera.run(*args, "batch", *flags, script, **kw)

    def assert_stopped(self, camera, before, result, status, code, line):
        """A script that failed: its status, the line named (with --json,
        the code and the line in the last error), and every file of the
        camera as it was."""
        self.assertEqual(result.returncode, status, result.stderr)
        if line is not None:
            self.assertIn(f"line {line}: ", result.stderr.decode())
        if b"\n{" in b"\n" + result.stderr:
            error = last_error(result.stderr)
            self.assertEqual((error["code"], error["status"], error.get("line")), (code, status, line),
                             error)
        self.assert_files(camera, before)

    def assert_files(self, camera, before):
        now = files_of(camera)
        changed = sorted(name for name in set(now) | set(before) if now.get(name) != before.get(name))
        self.assertEqual(changed, [], "files changed, made or removed")


class Scripts(BatchTest):
    def start(self, camera, *args):
        return subprocess.Popen(cli_test.TOOL + [str(a) for a in camera.args(*args)], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_interleaved_single_commands_mix_two_calibrations(self):
        # Why batch exists: each command holds the EEPROM for itself only,
        # so two factory scripts taking turns leave a part with half of each.
        camera = Camera(self)
        a, b = Factory(camera, "A", 1), Factory(camera, "B", 2)
        for factory, index in ((a, 0), (b, 0), (b, 1), (b, 2), (a, 1), (a, 2)):
            camera(*factory.commands[index])
        fields, dpc = picture(camera)
        fields = dict(fields)
        self.assertEqual(fields["serialnumber"], "B0002")
        self.assertEqual((fields["calib_temp"], dpc), (a.fields["calib_temp"], a.picture[1]))

    def test_two_batches_at_once_leave_one_whole_calibration(self):
        camera = Camera(self)
        camera("commit")
        for round in range(12):
            with self.subTest(round=round):
                commit = ["--commit"] if round % 2 else []
                a, b = Factory(camera, "A", 2 * round), Factory(camera, "B", 2 * round + 1)
                # Both start while the EEPROM is held, and go for it at once
                # when it is let go.
                gate = hold_lock(self, camera.node)
                runs = [(f, self.start(camera, "batch", *commit, f.script)) for f in (a, b)]
                time.sleep(0.02)
                gate.close()
                for factory, process in runs:
                    out, err = process.communicate(timeout=60)
                    self.assertEqual(process.returncode, 0, err.decode())
                    # Its reading line saw its own changes, never the other's.
                    self.assertIn(factory.fields["serialnumber"] + "\n", out.decode())
                seen = picture(camera)
                self.assertIn(seen, (a.picture, b.picture))
                if commit:
                    self.assertFalse(camera.mirror.exists())
                    self.assertEqual(picture(camera, camera.node), seen)

    def test_a_script_reaches_the_mirror_as_one_journalled_change(self):
        camera = Camera(self)
        camera("commit")
        a = Factory(camera, "A", 3)
        result = camera("batch", a.script)
        self.assertIn("batch: 4 lines applied as one change to the mirror of ", result.stdout)
        self.assertIn("run 'lensunit-eeprom commit'", result.stdout)
        self.assertEqual(picture(camera), a.picture)
        self.assertNotEqual(camera.node.read_bytes(), camera.mirror.read_bytes())
        self.assertEqual(sorted(p.name for p in camera.mirror.parent.iterdir()),
                         ["eeprom-2.dat", "eeprom-2.dat.ranges", "eeprom-2.dat.snapshot"])
        # no journal or temporary left

    def test_reading_lines_see_the_changes_so_far(self):
        camera = Camera(self)
        camera("commit")
        a = Factory(camera, "A", 11)
        out = self.tmpdir / "out.bin"
        text = self.batch(camera, "set calib_temp=31", f"import dpc {a.dpc}", "get calib_temp",
                          f"export dpc {out}", "checksum dpc", "verify", "diff").stdout.decode()
        self.assertIn("\n31\n", text)
        self.assertEqual(hashlib.md5(out.read_bytes()).hexdigest(), a.picture[1])
        self.assertIn(a.picture[1], text.split("31\n", 1)[1])
        self.assertRegex(text, r"\n *dpc +ok ")
        self.assertRegex(text, r"field +calib_temp .*, now 31\n")
        self.assertRegex(text, r"block +dpc ")

    def test_a_failing_line_stops_the_script_and_leaves_every_file(self):
        # On a camera with changes pending (the mirror must stay byte for
        # byte) and on one without a mirror (none may appear).
        for pending in (True, False):
            with self.subTest(pending=pending):
                camera = Camera(self)
                if not pending:
                    camera("commit")
                a = Factory(camera, "A", 4)
                before = files_of(camera)
                lines = [" ".join(words) for words in a.commands]
                lines.insert(2, f"import misc '{camera.dir}/no such file'")
                result = self.batch(camera, *lines, args=("--json",))
                self.assert_stopped(camera, before, result, 1, "io", 3)
                error = last_error(result.stderr)
                self.assertIn(f"line 3: import misc '{camera.dir}/no such file': failed; "
                              "the script stopped and nothing was changed", error["error"])
                self.assertNotIn({"serialnumber": "A0004"}, documents(result.stdout.decode()))

    def test_dry_run_tells_the_changes_and_writes_nothing(self):
        for pending in (True, False):
            with self.subTest(pending=pending):
                camera = Camera(self)
                if not pending:
                    camera("commit")
                a = Factory(camera, "A", 5)
                before = files_of(camera)
                text = camera("batch", "--dry-run", a.script).stdout
                self.assertIn("dry run of 4 lines; the script would change:\n", text)
                self.assertRegex(text, r"\n  serialnumber +unset -> A0005\n")
                self.assertRegex(text, rf"\n  dpc +absent -> 235 bytes at 688, md5 {a.picture[1]}\n")
                self.assertTrue(text.endswith("nothing was written\n"), text)
                report = documents(camera("--json", "batch", "--dry-run", a.script).stdout)[-1]["batch"]
                self.assertEqual((report["dry_run"], report["lines"], report["mirror_changed"]),
                                 (True, 4, False))
                changes = {c["name"]: (c["from"], c["to"]) for c in report["changes"]}
                self.assertEqual(changes["calib_temp"], ("unset", "25"))
                self.assertNotIn("zoom1_offset", changes)  # only what changes is named
                self.assert_files(camera, before)
                # A dry run checks the changes too: a line that would fail fails.
                result = self.batch(camera, "import dpc " + str(a.dpc), "import dpc " + str(a.dpc),
                                    args=("--json",), flags=("--dry-run",))
                self.assert_stopped(camera, before, result, 1, "block-present", 2)
        self.fails(2, *camera.args("batch", "--dry-run", "--commit", a.script))

    def test_commit_and_mcu_write_follow_the_script(self):
        camera = Camera(self)
        a = Factory(camera, "A", 6)
        text = camera("batch", "--commit", a.script).stdout
        self.assertRegex(text, r"committed \d+ bytes in \d+ runs? to .*, read back and checked\n")
        self.assertFalse(camera.mirror.exists())
        self.assertEqual(picture(camera, camera.node), a.picture)
        if not SIM_MCU:
            return
        b = Factory(camera, "B", 7)
        camera("batch", "--mcu-write", "3", b.script)
        report = camera.json("mcu", "read", "--dev", "3")
        self.assertTrue(report["in_step"], report)
        self.assertEqual(report["mcu"]["calib_temp"], b.fields["calib_temp"])
        self.assertEqual(picture(camera), b.picture)  # in the mirror, not yet committed
        self.assertEqual(picture(camera, camera.node), a.picture)

    # The MCU write is a step of the script's change: when it fails, nothing
    # of the script reaches the mirror, and the MCU may be out of step.
    def test_an_mcu_failure_leaves_the_mirror_as_before(self):
        if not SIM_MCU:
            self.skipTest("needs the simulated MCU")
        camera = Camera(self)
        camera("commit")
        camera("set", "calib_temp=1")
        a = Factory(camera, "A", 8)
        before = files_of(camera)
        self.env["LENSUNIT_COMM_SIM_STATE"] = str(camera.dir / "sim")  # a directory: unusable
        result = camera.run("--json", "batch", "--mcu-write", "0", "--commit", a.script)
        self.assertEqual(result.returncode, 1, result.stderr)
        error = last_error(result.stderr)
        self.assertEqual((error["code"], error["status"]), ("mcu", 1))
        self.assertIn("nothing was changed", error["error"])
        closing = documents(result.stdout.decode())[-1]["batch"]
        self.assertEqual((closing["mirror_changed"], closing["committed"], closing["mcu_written"],
                          closing["mcu_may_be_out_of_step"], closing["error"]),
                         (False, False, True, True, {"step": "mcu-write", "code": "mcu", "line": None}))
        self.assert_files(camera, before)

    def test_a_busy_part_at_the_commit_keeps_the_scripts_changes(self):
        camera = Camera(self)  # with a mirror: only the commit needs the node
        node = camera.node.read_bytes()
        a = Factory(camera, "A", 9)
        with open(camera.node, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)  # a program in the middle of a transfer
            result = camera.run("--json", "--wait", "0", "batch", "--commit", a.script)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(last_error(result.stderr)["code"], "busy")
        self.assertEqual(picture(camera), a.picture)
        self.assertEqual(camera.node.read_bytes(), node)
        camera("commit")
        self.assertEqual(picture(camera, camera.node), a.picture)

    def test_an_image_file_is_replaced_once_at_the_end(self):
        camera = Camera(self)
        camera("commit")
        dump = self.tmpdir / "dumps" / "part.img"
        dump.parent.mkdir()
        dump.write_bytes(camera.node.read_bytes())
        a = Factory(camera, "A", 10)
        # A failing script leaves the file itself, not a copy of it.
        inode = dump.stat().st_ino
        failing = camera.file("failing.batch", script_text(a.commands + [["remove", "misc"]]))
        result = self.tool("--image", dump, "batch", failing)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual((dump.stat().st_ino, dump.read_bytes()), (inode, camera.node.read_bytes()))
        self.assertEqual(os.listdir(dump.parent), ["part.img"])
        env = dict(self.env)
        if IO_SHIM:
            env.update(LD_PRELOAD=IO_SHIM, LENSUNIT_SHIM_ROOT=str(dump.parent), LENSUNIT_SHIM_TRACE="1")
        result = self.tool("--image", dump, "batch", a.script, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotEqual(dump.stat().st_ino, inode)
        self.assertEqual(os.listdir(dump.parent), ["part.img"])
        self.assertEqual(picture(camera, dump), a.picture)
        if IO_SHIM:
            # Three changing lines, one rename into the directory, and no
            # write to the file in place.
            calls = [line.split()[2:] for line in result.stderr.decode().splitlines()
                     if line.startswith("shim ")]
            self.assertEqual(sum(kind == "rename" for kind, _ in calls), 1, calls)
            self.assertNotIn(["write", str(dump)], calls)


class Killed(BatchTest):
    """A batch killed at any moment: the library then sees the part as it was
    before the script or as the script left it, and a commit finishes it."""

    def setUp(self):
        super().setUp()
        self.template = Camera(self)
        self.before = Factory(self.template, "B", 1)
        self.template("batch", "--commit", self.before.script)
        self.after = Factory(self.template, "A", 2)
        self.nodes = {self.before.picture: self.template.node.read_bytes()}
        finished = self.copy()
        self.tool(*self.batch_args(finished))
        self.nodes[self.after.picture] = finished.node.read_bytes()

    def copy(self):
        camera = Camera.__new__(Camera)
        camera.test, camera.bus, camera.size = self, 2, 2048
        camera.dir = Path(tempfile.mkdtemp(dir=self.tmpdir)) / "camera"
        shutil.copytree(self.template.dir, camera.dir, symlinks=True)
        return camera

    def batch_args(self, camera):
        return camera.args("batch", "--commit", self.after.script)

    def aftermath(self, camera, killed):
        """What the library sees after the kill, and the part once a commit
        finished what the batch began."""
        seen = picture(camera)
        committed = camera.run("commit")
        return killed, seen, committed.returncode, camera.node.read_bytes()

    def assert_before_or_after(self, killed, seen, committed, node):
        # The DPC block is seen by the md5 of its bytes: a torn block is
        # neither calibration.
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
        self.assertIn(seen, self.nodes, killed.stderr)
        self.assertEqual((committed, node), (0, self.nodes[seen]))

    def run_all(self, runs):
        # The runs wait mostly for the disk, so several go at once.
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            return list(pool.map(lambda run: run(), runs))

    def test_killed_at_each_file_operation(self):
        if not IO_SHIM:
            self.skipTest("needs the preloadable shim of tests/crash")
        counted = self.tmpdir / "count"
        probe = self.copy()
        env = self.shim_env(probe, count_file=counted)
        self.assertEqual(self.tool(*self.batch_args(probe), env=env).returncode, 0)
        calls = int(counted.read_text())
        self.assertGreater(calls, 10)

        def killed_at(at, after):
            camera = self.copy()
            env = self.shim_env(camera, kill_at=at, kill_after=after)
            return self.aftermath(camera, self.tool(*self.batch_args(camera), env=env))

        points = [(at, after) for at in range(1, calls + 1) for after in ("", "1")]
        outcomes = self.run_all([lambda p=p: killed_at(*p) for p in points])
        for (at, after), outcome in zip(points, outcomes):
            with self.subTest(at=at, after=after):
                self.assert_before_or_after(*outcome)
        # The kills fell before the change and after it.
        self.assertEqual({seen for _, seen, _, _ in outcomes}, set(self.nodes))

    def test_killed_at_random_moments(self):
        rng = random.Random(7)

        def killed_after(delay):
            camera = self.copy()
            process = subprocess.Popen(cli_test.TOOL + [str(a) for a in self.batch_args(camera)],
                                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(delay)
            process.kill()
            _, err = process.communicate(timeout=60)
            killed = subprocess.CompletedProcess(process.args, process.returncode, None, err)
            if killed.returncode == 0:  # it was done before the kill came
                killed.returncode = -signal.SIGKILL
            return self.aftermath(camera, killed)

        delays = [rng.uniform(0, 0.02) for _ in range(8)]
        for delay, outcome in zip(delays, self.run_all([lambda d=d: killed_after(d) for d in delays])):
            with self.subTest(delay=delay):
                self.assert_before_or_after(*outcome)


class Grammar(BatchTest):
    # (the line, what serialnumber reads afterwards; None: unset)
    WORDS = [
        ("set serialnumber='A B'", "A B"),
        ('set "serialnumber=A B"', "A B"),
        (r"set serialnumber=A\ B", "A B"),
        (r"set serialnumber=a'b c'd", "ab cd"),
        (r'set serialnumber="a\"b"', 'a"b'),
        (r'set serialnumber="a\b"', r"a\b"),  # only \" \\ \$ \` escape inside "..."
        (r'set serialnumber="a\\b"', r"a\b"),
        (r"set serialnumber='a\b'", r"a\b"),
        (r"set serialnumber=a\\b", r"a\b"),
        ("set serialnumber=$HOME", "$HOME"),
        ('set serialnumber="$HOME"', "$HOME"),
        (r'set serialnumber="\$HOME"', "$HOME"),
        ("set serialnumber=${X}", "${X}"),
        ("set serialnumber=$(id)", "$(id)"),
        ("set serialnumber=`id`", "`id`"),
        ("set serialnumber=*", "*"),
        ("set serialnumber=[ab]?", "[ab]?"),
        ("set serialnumber=~", "~"),
        ("set serialnumber=~root", "~root"),
        ("set serialnumber=a#b", "a#b"),
        ("set serialnumber=x # the rest is a comment", "x"),
        ("set serialnumber=x#y #z", "x#y"),
        ("set serialnumber='#x'", "#x"),
        ("'set' \"serialnumber\"=Q", "Q"),
        ("\t set   serialnumber=T \t", "T"),
        ("set serialnumber=CR\r", "CR"),
        ("set serialnumber=''", None),
    ]

    def test_words_split_as_a_shell_splits_them_with_nothing_expanded(self):
        camera = Camera(self)
        camera("set", "serialnumber=OLD")
        self.env["HOME"] = "/home/x"
        self.env["X"] = "x"
        for line, reads in self.WORDS:
            with self.subTest(line=line):
                result = self.batch(camera, line)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(camera.json("get", "serialnumber"), {"serialnumber": reads})
                camera("set", "serialnumber=OLD")

    def test_comments_and_blank_lines_are_skipped(self):
        camera = Camera(self)
        text = "# a factory script\n\n   \n\t# indented comment\nset calib_temp=5\r\n\n" \
               "set site_id=Z1 # trailing\nget calib_temp site_id"  # no newline at the end
        script = camera.file("s.batch", text.encode())
        result = camera("batch", script)
        self.assertIn("5\nZ1\n", result.stdout)
        self.assertIn("batch: 3 lines applied", result.stdout)
        self.assertEqual(camera.json("get", "calib_temp", "site_id"), {"calib_temp": 5, "site_id": "Z1"})
        camera("batch", camera.file("empty.batch", b"# nothing\n\n"))

    BAD_LINES = [
        # (the line, text in the message)
        ("set serialnumber='open", "a ' quote is not closed"),
        ('set serialnumber="open', 'a " quote is not closed'),
        ("set serialnumber=x\\", "a backslash ends the line"),
        ("--root /tmp get calib_temp", "not a command a script may run"),
        ("get --bus 3 calib_temp", "global options come from the batch command line only"),
        ("show --json", "global options come from the batch command line only"),
        ("set --wait 0 calib_temp=1", "global options come from the batch command line only"),
        ("set --size 2048 calib_temp=1", "global options come from the batch command line only"),
        ("show --image /tmp/x.img", "global options come from the batch command line only"),
        ("set --help", "global options come from the batch command line only"),
        ("commit", "commit is not a line; give batch --commit"),
        ("mcu write", "mcu write is not a line; give batch --mcu-write N"),
        ("mcu write --dev 3", "mcu write is not a line"),
        ("discard", "not a command a script may run"),
        ("batch other.batch", "not a command a script may run"),
        ("sim create /tmp/x", "not a command a script may run"),
        ("backup /tmp/x.img", "not a command a script may run"),
        ("frobnicate", "not a command a script may run"),
        ("set --bogus calib_temp=1", "its options are wrong"),
        ("set serialnumber=AB\0CD", "a NUL byte is no text"),  # it would cut the word short
    ]

    def assert_refused(self, camera, before, result, text, line=3):
        self.assertEqual(result.returncode, 2, result.stderr)
        error = result.stderr.decode()
        if error.startswith("{"):
            error = last_error(result.stderr)["error"]
        self.assertIn(f"line {line}: ", error)
        self.assertIn(text, error)
        self.assertEqual(result.stdout, b"")  # checked before any line ran
        self.assert_files(camera, before)

    def test_bad_lines_are_usage_errors_that_change_nothing(self):
        camera = Camera(self)
        block = camera.file("dpc.bin", pattern(100, 3))
        before = files_of(camera)
        for line, text in self.BAD_LINES:
            with self.subTest(line=line):
                result = self.batch(camera, "set calib_temp=5", f"import dpc {block}", line,
                                    args=("--json",))
                self.assert_refused(camera, before, result, text)
                error = last_error(result.stderr)
                self.assertEqual((error["code"], error["status"]), ("usage", 2))

    def test_a_script_from_standard_input_may_not_read_it(self):
        camera = Camera(self)
        before = files_of(camera)
        for line in ("apply -", "import dpc -", "import --replace misc -"):
            with self.subTest(line=line):
                script = f"set calib_temp=5\n# reads\n{line}\n".encode()
                result = camera.run("batch", "-", input=script)
                self.assert_refused(camera, before, result,
                                    "the script comes from standard input, so no line may read it")
        # From a file, the same lines read standard input.
        result = self.batch(camera, "apply -", input=b'{"calib_temp": 6}')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(camera.json("get", "calib_temp"), {"calib_temp": 6})
        camera("batch", "-", input=b"set calib_temp=7\n")
        self.assertEqual(camera.json("get", "calib_temp"), {"calib_temp": 7})

    def test_the_batch_command_line(self):
        camera = Camera(self)
        before = files_of(camera)
        for args in ([], ["a", "b"], ["--yes", "x"]):
            with self.subTest(args=args):
                self.fails(2, *camera.args("batch", *args))
        for script, code in ((camera.dir / "missing", "io"), (camera.dir, "io")):
            with self.subTest(script=script):
                result = camera.run("--json", "batch", script)
                self.assertEqual((result.returncode, last_error(result.stderr)["code"]), (1, code))
        # Larger than a script can be, and not taken in whole.
        result = camera.run("--json", "batch", "-", input=b"# " + bytes(8 << 20))
        self.assertEqual((result.returncode, last_error(result.stderr)["code"]), (1, "too-large"))
        largest = self.tmpdir / "largest.batch"
        largest.write_bytes(b"# " + b"x" * ((1 << 20) - 3) + b"\n")
        camera("batch", largest)
        self.assert_files(camera, before)


# Each: (what, prepare(test, camera) -> (global options, lines), status, code,
# the failing line or None when the script cannot start).
def busy(test, camera):
    hold_lock(test, camera.node)
    return ["--wait", "0"], ["set calib_temp=1"]


def busy_transfer(test, camera):
    held = open(camera.mirror, "rb")
    test.addCleanup(held.close)
    fcntl.flock(held, fcntl.LOCK_EX)  # a program in the middle of a transfer
    return ["--wait", "0"], ["set calib_temp=1"]


def busy_node(test, camera):
    camera("commit")  # no mirror: the start copies the node into a new one
    held = open(camera.node, "rb")
    test.addCleanup(held.close)
    fcntl.flock(held, fcntl.LOCK_EX)
    return ["--wait", "0"], ["set calib_temp=1"]


def block_present(test, camera):
    block = camera.file("dpc.bin", pattern(40, 1))
    return [], ["set calib_temp=1", f"import dpc {block}", f"import dpc {block}"]


def erased_first(test, camera):
    return [], ["set calib_temp=1", "erase --yes", "set focus_offset=4"]


def mismatching_block(test, camera):
    camera("import", "dpc", camera.file("dpc.bin", pattern(300, 5)))
    image = bytearray(camera.mirror.read_bytes())
    image[700] ^= 0x01
    camera.mirror.write_bytes(image)
    return [], ["set calib_temp=1", "verify", "set focus_offset=4"]


def filling_up(test, camera):
    # Each block fits alone; the second no longer fits after the first.
    return [], [f"import dpc {camera.file('d.bin', pattern(900, 1))}",
                f"import misc {camera.file('m.bin', pattern(900, 2))}"]


def another_part(test, camera):
    other = Camera(test)
    other("set", "serialnumber=OTHER")
    image = test.tmpdir / "other.img"
    other("backup", image)
    camera("set", "serialnumber=MINE")
    return [], ["set calib_temp=1", f"restore {image}"]


def pending_in_script(test, camera):
    camera("commit")  # nothing pending but what the script changes
    return [], ["set calib_temp=1", "diff --exit-code"]


def unreadable_mcu(test, camera):
    test.env["LENSUNIT_COMM_SIM_STATE"] = str(camera.dir / "sim")  # a directory
    return [], ["set calib_temp=25", "mcu read"]


LINE_FAILURES = [
    ("another command holds the EEPROM", busy, 3, "busy", None),
    ("a transfer holds the mirror", busy_transfer, 3, "busy", None),
    ("a transfer holds the node the mirror is made from", busy_node, 3, "busy", None),
    ("missing file", lambda t, c: ([], ["set calib_temp=1", f"import dpc {c.dir}/missing"]), 1, "io", 2),
    ("block present", block_present, 1, "block-present", 3),
    ("no such block", lambda t, c: ([], ["set calib_temp=1", "export misc"]), 1, "no-such-block", 2),
    ("not formatted after an erase line", erased_first, 1, "not-formatted", 3),
    ("verify mismatch", mismatching_block, 4, "verify-mismatch", 2),
    ("too large", filling_up, 1, "too-large", 2),
    ("a value the field cannot take", lambda t, c: ([], ["set calib_temp=1", "set calib_temp=010"]),
     2, "usage", 2),
    ("a confirmation nobody can give", lambda t, c: ([], ["set calib_temp=1", "erase"]), 2, "usage", 2),
    ("bad JSON", lambda t, c: ([], ["set calib_temp=1", f"apply {c.file('a.json', b'{')}"]),
     2, "bad-json", 2),
    ("another part's image", another_part, 1, "other-part", 2),
    ("diff --exit-code, the script's change pending", pending_in_script, 4, "changes-pending", 2),
    ("MCU unreadable", unreadable_mcu, 1, "mcu", 2),
]


class LineFailures(BatchTest):
    def test_each_kind_has_its_status_and_code(self):
        env = dict(self.env)
        for what, prepare, status, code, line in LINE_FAILURES:
            if code == "mcu" and not SIM_MCU:
                continue
            with self.subTest(what):
                self.env = dict(env)
                camera = Camera(self)
                options, lines = prepare(self, camera)
                before = files_of(camera)
                text = self.batch(camera, *lines, args=options, stdin=subprocess.DEVNULL)
                self.assert_stopped(camera, before, text, status, code, line)
                result = self.batch(camera, *lines, args=["--json"] + options, stdin=subprocess.DEVNULL)
                self.assert_stopped(camera, before, result, status, code, line)

    def test_a_change_by_another_program_meanwhile_is_a_conflict(self):
        # A program that ignores the lock writes the mirror while the script
        # waits for its standard input: the script's end finds the image
        # changed under it and writes nothing.
        camera = Camera(self)
        script = camera.file("s.batch", b"get calib_temp\nset calib_temp=9\nimport dpc -\n")
        process = subprocess.Popen(cli_test.TOOL + [str(a) for a in camera.args("--json", "batch", script)],
                                   env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.assertEqual(process.stdout.readline(), b"{\n")  # line 1 ran: the script holds its image
        with open(camera.mirror, "r+b") as mirror:
            mirror.seek(300)
            mirror.write(b"Z")
        changed = files_of(camera)
        _, err = process.communicate(pattern(50, 1), timeout=60)
        self.assertEqual(process.returncode, 1, err)
        self.assertEqual(last_error(err)["code"], "conflict")
        self.assertIn(b"was changed by another program", err)
        self.assert_files(camera, changed)


if __name__ == "__main__":
    cli_test.main("batch_test.py", "__main__")
