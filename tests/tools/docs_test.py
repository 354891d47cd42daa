#!/usr/bin/env python3
"""The manual page and the bash completion agree with the tool's --help.

    docs_test.py [unittest arguments] -- TOOL_COMMAND...
"""
import re
import sys
import unittest

import cli_test
from cli_test import ToolTest

SOURCE = cli_test.HERE.parent.parent
MANUAL = SOURCE / "man" / "lensunit-eeprom.1.scd"
# Commands the manual describes that other work adds to the tool; each drops
# out of this set by itself once --help lists it.
ANNOUNCED = {"diff", "discard", "remove"}


def section(text, title):
    match = re.search(rf"^# {title}\n(.*?)(?=^# |\Z)", text, re.S | re.M)
    return match.group(1) if match else ""


def help_commands(text):
    block = text.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return {m.group(1) for m in re.finditer(r"^  ([a-z]+)", block, re.M)}


def help_fields(text):
    block = text.split("Fields:\n", 1)[1].split("\n\n", 1)[0]
    return {name.strip() for name in block.replace("\n", " ").split(",") if name.strip()}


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


if __name__ == "__main__":
    if "--" not in sys.argv:
        sys.exit("usage: docs_test.py [unittest arguments] -- TOOL_COMMAND...")
    split = sys.argv.index("--")
    cli_test.TOOL[:] = sys.argv[split + 1:]
    unittest.main(argv=sys.argv[:split])
