# SPDX-License-Identifier: MIT
"""Simulated cameras for the Python interface's tests.  The module and the
tool come from the build (PYTHONPATH, LENSUNIT_EEPROM_LIBRARY, LENSUNIT_TOOL)
or, run from the installed packages, from the system."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path
from typing import Iterator

import pytest

TOOL = os.environ.get("LENSUNIT_TOOL") or shutil.which("lensunit-eeprom") or "lensunit-eeprom"


class Camera:
    def __init__(self, root: Path) -> None:
        self.root = root
        subprocess.run([TOOL, "sim", "create", str(root)], check=True, capture_output=True)

    @property
    def node(self) -> Path:
        return self.root / "sys/bus/i2c/devices/2-0050/eeprom"

    @property
    def mirror(self) -> Path:
        return self.root / "lib/persistent/eeprom-2.dat"

    def tool(self, *args: str) -> subprocess.CompletedProcess:
        """The tool on this camera, or on a file with "--image", FILE first."""
        where = [] if args[:1] == ("--image",) else ["--root", str(self.root)]
        return subprocess.run([TOOL, *where, *args], check=True, capture_output=True, text=True)


@pytest.fixture
def camera(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Camera]:
    monkeypatch.setenv("LENSUNIT_COMM_SIM_STATE", str(tmp_path / "mcu.state"))
    yield Camera(tmp_path / "camera")


