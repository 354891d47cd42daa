#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The manual page and the bash completion agree with the tool's --help.

    docs_test.py [unittest arguments] -- TOOL_COMMAND...
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

import cli_test
from cli_test import ToolTest

SOURCE = cli_test.HERE.parent.parent
MANUAL = SOURCE / "man" / "lensunit-eeprom.1.scd"
COMPLETION = SOURCE / "completion" / "lensunit-eeprom.bash"
MANUAL_PAGES = [MANUAL, SOURCE / "man" / "lensunit_eeprom.3.scd"]
ERROR_KINDS = SOURCE / "tools" / "output" / "error_kind.cpp"
README_TEXT = SOURCE / "README.md"
# Commands the manual describes that other work adds to the tool; each drops
# out of this set by itself once --help lists it.
ANNOUNCED = {"discard", "remove"}


def section(text, title):
    match = re.search(rf"^# {title}\n(.*?)(?=^# |\Z)", text, re.S | re.M)
    return match.group(1) if match else ""


def help_commands(text):
    block = text.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return {m.group(1) for m in re.finditer(r"^  ([a-z]+)", block, re.M)}


def help_list(text, title):
    """A comma-separated list of the help, under its title line."""
    block = []
    for line in text.split(f"{title}:\n", 1)[1].splitlines():
        if not line.startswith(" "):
            break
        block.append(line)
    return {name.strip() for name in " ".join(block).split(",") if name.strip()}


def help_fields(text):
    return help_list(text, "Fields")


def rendered_page(source):
    """The page as man shows it, as plain ASCII text without line filling."""
    page = subprocess.run(["scdoc"], input=source.read_bytes(), capture_output=True,
                          check=True).stdout
    env = dict(os.environ, MANWIDTH="200", LC_ALL="C")
    env.pop("MAN_KEEP_FORMATTING", None)
    return subprocess.run(["man", "-E", "ascii", "-l", "-"], input=page, capture_output=True,
                          env=env, check=True).stdout.decode()


class RenderedManual(unittest.TestCase):
    """Every example of the pages reads on the rendered page as written: the
    reader copies it from there (a lost backslash is another command)."""

    def test_every_example_renders_as_written(self):
        missing = [tool for tool in ("scdoc", "man") if shutil.which(tool) is None]
        if missing:
            if os.environ.get("CI") == "true":
                self.fail(f"{', '.join(missing)} not found (scripts/setup-deps.sh native)")
            self.skipTest(f"{', '.join(missing)} not found")
        for source in MANUAL_PAGES:
            shown = {line.strip() for line in rendered_page(source).splitlines()}
            blocks = re.findall(r"^```\n(.*?)^```$", source.read_text(), re.S | re.M)
            self.assertTrue(blocks, source.name)
            for block in blocks:
                for line in block.splitlines():
                    # scdoc's escape: a backslash takes the next character as it is.
                    written = re.sub(r"\\(.)", r"\1", line).strip()
                    with self.subTest(page=source.name, line=written):
                        self.assertTrue(written in shown, "not on the rendered page as written")


class Manual(ToolTest):
    def setUp(self):
        super().setUp()
        self.manual = MANUAL.read_text()
        self.help = self.ok("--help").stdout

    def test_the_manual_lists_the_commands_of_help(self):
        listed = {m.group(1) for m in re.finditer(r"^\*([a-z]+)[* ]", section(self.manual, "COMMANDS"), re.M)}
        commands = help_commands(self.help)
        self.assertEqual(commands - listed, set(), "in --help, not in the manual")
        self.assertEqual(listed - commands - ANNOUNCED, set(), "in the manual, not in --help")

    def test_the_manual_describes_every_option_and_field(self):
        options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", self.help))
        for command in help_commands(self.help):
            options |= set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", self.ok("help", command).stdout))
        entries = [line for line in section(self.manual, "OPTIONS").splitlines() if line.startswith("*")]
        described = set(re.findall(r"\*(--[a-z-]+)\*", "\n".join(entries)))
        self.assertEqual(options - described, set(), "options without an entry in OPTIONS")
        fields = section(self.manual, "FIELDS")
        for field in help_fields(self.help):
            self.assertIn(f"*{field}*", fields)
        for variable in ("LENSUNIT_COMM_SIM_STATE", "NO_COLOR"):
            self.assertIn(f"*{variable}*", section(self.manual, "ENVIRONMENT"))
        self.assertIn("*2*", section(self.manual, "EXIT STATUS"))

    def test_the_manual_gives_every_exit_status_and_error_code(self):
        statuses = re.findall(r"^  (\d)  ", self.help.split("Exit status", 1)[1], re.M)
        self.assertEqual(statuses, ["0", "1", "2", "3", "4"])
        exit_section = section(self.manual, "EXIT STATUS")
        for status in statuses:
            self.assertIn(f"*{status}*\n", exit_section)
        # Every code the tool can give, as its source names them, with the
        # status the manual gives it.
        codes = re.findall(r'return "([a-z-]+)";', ERROR_KINDS.read_text())
        self.assertGreaterEqual(len(codes), 20)
        listed = dict(re.findall(r"^\*([a-z-]+)\* \((\d)\)$", section(self.manual, "JSON ERRORS"), re.M))
        self.assertEqual(set(codes), set(listed))
        readme = README_TEXT.read_text()
        for code, status in listed.items():
            self.assertIn(f"| `{code}` | {status} |", readme)
        for code in ("usage", "bad-json", "bad-input"):
            self.assertEqual(listed[code], "2")
        self.assertEqual(listed["busy"], "3")
        for code in ("verify-mismatch", "changes-pending", "mcu-out-of-step"):
            self.assertEqual(listed[code], "4")


def bash_words(line):
    """The words bash hands a completion function: split at blanks, and at
    '=' as the default COMP_WORDBREAKS does."""
    words = []
    for token in line.split(" "):
        while "=" in token:
            left, token = token.split("=", 1)
            words += [left, "="] if left else ["="]
        words.append(token)
    return [w for w in words[:-1] if w] + [words[-1]]


class Completion(ToolTest):
    def setUp(self):
        super().setUp()
        if len(cli_test.TOOL) != 1:
            self.skipTest("the completion runs the tool natively")

    def complete(self, line):
        """What the completion offers at the end of 'TOOL line'."""
        words = [cli_test.TOOL[0]] + bash_words(line)
        comp_line = " ".join([cli_test.TOOL[0], line])
        script = (f'source "$1"; COMP_WORDS=("${{@:2}}"); COMP_CWORD={len(words) - 1}; '
                  f'COMP_LINE=$LINE; COMP_POINT=${{#LINE}}; _lensunit_eeprom; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        result = subprocess.run(["bash", "-c", script, "bash", str(COMPLETION)] + words,
                                env=dict(self.env, LINE=comp_line), capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return {w for w in result.stdout.split("\n") if w}

    def test_commands_options_fields_and_kinds(self):
        help_text = self.ok("--help").stdout
        fields = help_fields(help_text)
        optics = help_list(self.ok("help", "set").stdout, "Optics")
        kinds = set(re.search(r"checksum ([a-z|-]+)", self.ok("help", "checksum").stdout).group(1).split("|"))
        cases = [
            ("", help_commands(help_text)),
            ("he", {"help"}),
            ("--b", {"--bus"}),
            ("get ", fields),
            ("--bus 3 get zoom", {"zoom_offset", "zoom1_offset", "zoom2_offset"}),
            ("get serialnumber s", {"serialnumber", "site_id"}),
            ("set ser", {"serialnumber="}),
            ("set calib_temp=3 foc", {"focus_offset="}),
            ("set optics=qn2", {name for name in optics if name.startswith("qn2")}),
            ("import ", kinds | {"param"}),
            ("checksum ", kinds),
            ("mcu ", {"read", "magic", "write"}),
            ("help fo", {"format"}),
            ("sim ", {"create"}),
            ("show --y", set()),
            ("format --y", {"--yes"}),
            ("import dpc f --us", {"--used"}),
            ("diff --e", {"--exit-code"}),
            ("commit --req", {"--require-mcu"}),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), expected)
        self.assertEqual(len(kinds), 3)
        self.assertTrue(set(cli_test.FIELDS) <= fields)
        self.assertIn("qn214vx", optics)

    def test_paths(self):
        (self.tmpdir / "camera").mkdir()
        (self.tmpdir / "cal.json").write_text("{}")
        base = str(self.tmpdir)
        self.assertEqual(self.complete(f"--root {base}/c"), {f"{base}/camera"})
        self.assertEqual(self.complete(f"apply {base}/ca"), {f"{base}/camera", f"{base}/cal.json"})
        self.assertEqual(self.complete(f"--image {base}/cal"), {f"{base}/cal.json"})
        self.assertEqual(self.complete(f"batch {base}/ca"), {f"{base}/camera", f"{base}/cal.json"})
        for command in ("apply ", "batch "):
            self.assertIn("-", self.complete(command))

    def test_registered_for_the_tool(self):
        result = subprocess.run(["bash", "-c", 'source "$1"; complete -p lensunit-eeprom', "bash",
                                 str(COMPLETION)], capture_output=True, text=True, timeout=60)
        self.assertIn("-F _lensunit_eeprom lensunit-eeprom", result.stdout)


if __name__ == "__main__":
    cli_test.main("docs_test.py", "__main__")
