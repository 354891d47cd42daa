# SPDX-License-Identifier: MIT
"""The simulated camera of one history: its tree, the files the programs
import and restore, and what the model observes of it after each step."""
import hashlib
import json
import os
import random
import subprocess
from dataclasses import dataclass, field

from . import image

BUS = 2


@dataclass
class Snapshot:
    mirror: bytes | None
    part: bytes
    journal: bool
    committing: bool
    entries: list = field(default_factory=list)

    def current(self, size):
        return self.mirror if self.mirror is not None and len(self.mirror) == size else self.part

    def key(self):
        return (self.mirror, self.part, self.journal, self.committing)


class Camera:
    def __init__(self, directory, tool, size, seed):
        self.directory = directory
        self.root = os.path.join(directory, 'root')
        self.files = os.path.join(directory, 'files')
        self.tool = tool
        self.size = size
        self.seed = seed
        self.persistent = os.path.join(self.root, 'lib', 'persistent')
        self.mirror = os.path.join(self.persistent, f'eeprom-{BUS}.dat')
        self.node = os.path.join(self.root, 'sys', 'bus', 'i2c', 'devices', f'{BUS}-0050', 'eeprom')

    def run_tool(self, *args):
        """The tool run outside the schedule (setup and the closing checks)."""
        return subprocess.run([self.tool, '--root', self.root, '--quiet', *args],
                              capture_output=True, text=True, cwd=self.directory, timeout=60)

    def run_driver(self, driver, ops):
        """The driver run outside the schedule: each operation's answer."""
        to_child, from_parent = os.pipe()
        from_child, to_parent = os.pipe()
        env = dict(os.environ, LENSUNIT_SHIM_GATE=f'{to_child},{to_parent}')
        process = subprocess.Popen([driver, self.root], env=env, pass_fds=(to_child, to_parent),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        os.close(to_child)
        os.close(to_parent)
        answers = []
        with os.fdopen(from_child, 'rb') as reader, os.fdopen(from_parent, 'wb', 0) as writer:
            reader.readline()
            for op in ops + ['exit']:
                writer.write(op.encode() + b'\n')
                if op != 'exit':
                    answers.append(reader.readline().decode().strip())
        process.wait(timeout=60)
        return answers

    def path(self, name):
        return os.path.join(self.files, name)

    def create(self, start):
        os.makedirs(self.files)
        subprocess.run([self.tool, '--size', str(self.size), 'sim', 'create', self.root],
                       check=True, capture_output=True)
        rng = random.Random(self.seed * 31 + 7)
        for index in range(4):
            with open(self.path(f'blk{index}'), 'wb') as out:
                out.write(bytes(rng.randrange(256) for _ in range(rng.randint(16, 200))))
        with open(self.path('apply0'), 'w') as out:
            json.dump({'serialnumber': 'AP1', 'calib_temp': 12}, out)
        with open(self.path('batch0'), 'w') as out:
            out.write('set site_id=bt\nset serialnumber=BT9\n')
        first = [('format', '--yes'), ('set', 'serialnumber=S0', 'calib_temp=3'),
                 ('backup', '--from', 'mirror', self.path('backup0'))]
        second = [('import', 'dpc', self.path('blk0')), ('set', 'site_id=bk'),
                  ('backup', '--from', 'mirror', self.path('backup1'))]
        if start == 'blank':
            steps = first + second + [('discard', '--yes')]
        elif start == 'backup0':
            steps = first + [('commit',)] + second + [('discard', '--yes')]
        else:
            steps = first + second + [('commit',)]
        for step in steps:
            done = self.run_tool(*step)
            if done.returncode != 0:
                raise RuntimeError(f'setup {step}: {done.stderr.strip()}')

    def md5_of(self, name):
        with open(self.path(name), 'rb') as source:
            return hashlib.md5(source.read()).hexdigest()

    def fields_of(self, name):
        with open(self.path(name), 'rb') as source:
            return image.fields(source.read())

    def observe(self):
        mirror = None
        try:
            with open(self.mirror, 'rb') as source:
                mirror = source.read()
        except FileNotFoundError:
            pass
        with open(self.node, 'rb') as source:
            part = source.read()
        try:
            entries = sorted(os.listdir(self.persistent))
        except FileNotFoundError:
            entries = []
        base = os.path.basename(self.mirror)
        return Snapshot(mirror, part, base + '.journal' in entries, base + '.committing' in entries,
                        entries)
