# SPDX-License-Identifier: MIT
"""Runs the programs of a history one step at a time.  Each program stops at
every library call (the driver) and at every file change and lock (the
preloaded shim) and goes on only when the schedule, drawn from the seed,
picks it; the reply to a step can be a fault instead."""
import errno
import os
import random
import select
import signal
import subprocess

HANG_SECONDS = 20
MOST_STEPS = 20000
FAULT_REPLIES = {'kill': 'kill', 'kill-after': 'kill-after', 'short': 'short',
                 'enospc': f'fail {errno.ENOSPC}', 'erofs': f'fail {errno.EROFS}',
                 'eio': f'fail {errno.EIO}'}
CHANGES = ('write', 'fsync', 'rename', 'unlink')


class Program:
    def __init__(self, index, plan):
        self.index = index
        self.name = f'P{index}'
        self.kind = plan['kind']
        self.ops = plan['ops']
        self.next_op = 0
        self.process = None
        self.reader = self.writer = None
        self.message = None      # the step it waits at, or None between operations
        self.op = None           # the operation in progress
        self.steps = 0           # gates reached, for the faults
        self.blocked_at = -1     # the epoch of its last lock try that found the lock taken
        self.finished = False
        self.killed = False
        self.requested = None    # a lock asked for and not yet known to be granted
        self.holding = None      # 'sh' or 'ex' on the EEPROM node
        self.output = None

    def alive(self):
        return not self.finished


class Scheduler:
    def __init__(self, history, camera, paths, model, log):
        self.history = history
        self.camera = camera
        self.paths = paths
        self.model = model
        self.log = log
        self.rng = random.Random(history['seed'] * 7919 + 1)
        self.programs = [Program(i, plan) for i, plan in enumerate(history['programs'])]
        self.faults = [dict(fault) for fault in history['faults']]
        self.epoch = 0
        self.stopped = False

    # ---- processes ------------------------------------------------------

    def environment(self, reader, writer):
        env = dict(os.environ)
        env.update({'LD_PRELOAD': self.paths['shim'], 'LENSUNIT_SHIM_ROOT': self.camera.root,
                    'LENSUNIT_SHIM_GATE': f'{reader},{writer}',
                    'LENSUNIT_SHIM_VIRTUAL_CLOCK': '1'})
        if self.history['slow']:
            env.update({'LENSUNIT_SHIM_SLOW_CONTAINS': '-0050/eeprom', 'LENSUNIT_SHIM_SLOW_US': '300'})
        return env

    def spawn(self, program, command):
        to_child, from_parent = os.pipe()
        from_child, to_parent = os.pipe()
        stem = os.path.join(self.camera.directory, f'{program.name}-{program.next_op}')
        with open(stem + '.out', 'wb') as out, open(stem + '.err', 'wb') as err:
            program.process = subprocess.Popen(
                command, env=self.environment(to_child, to_parent), pass_fds=(to_child, to_parent),
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=self.camera.directory)
        program.output = stem
        os.close(to_child)
        os.close(to_parent)
        program.reader = os.fdopen(from_child, 'rb', buffering=0)
        program.writer = os.fdopen(from_parent, 'wb', buffering=0)

    def close_pipes(self, program):
        for end in (program.reader, program.writer):
            if end is not None:
                try:
                    end.close()
                except OSError:
                    pass
        program.reader = program.writer = None

    def read_line(self, program):
        """The program's next message, None at its end, or 'hang'."""
        line = b''
        while True:
            ready, _, _ = select.select([program.reader], [], [], HANG_SECONDS)
            if not ready:
                return 'hang'
            chunk = os.read(program.reader.fileno(), 1)
            if not chunk:
                return None
            if chunk == b'\n':
                return line.decode('utf-8', 'replace')
            line += chunk

    def note(self, text):
        self.log.append(text.replace(self.camera.directory + '/', ''))

    def send(self, program, text):
        try:
            program.writer.write(text.encode() + b'\n')
            return True
        except (BrokenPipeError, OSError):
            return False

    def tool_command(self, op):
        args = []
        for word in op:
            if word in ('blk0', 'blk1', 'blk2', 'blk3', 'backup0', 'backup1', 'apply0', 'batch0'):
                word = self.camera.path(word)
            elif word == 'OUT':
                word = self.camera.path(f'out-{self.current.name}-{self.current.next_op}')
            args.append(word)
        return [self.paths['tool'], '--root', self.camera.root, '--quiet', '--wait', '1'] + args

    def driver_line(self, op):
        words = [self.camera.path(w) if w.startswith(('blk', 'backup')) else w for w in op]
        return ' '.join(words)

    # ---- the steps --------------------------------------------------------

    def runnable(self, program):
        if not program.alive():
            return False
        waiting = program.message is not None and program.message.startswith('wait ')
        return not (waiting and program.blocked_at == self.epoch)

    def start(self):
        for program in self.programs:
            if program.kind == 'driver':
                self.current = program
                self.spawn(program, [self.paths['driver'], self.camera.root])
                line = self.read_line(program)
                if line != 'ready -':
                    self.model.anomaly('start', f'{program.name}: driver did not start ({line})')
                    self.stopped = True
                    return

    def fault_for(self, program, kind, path):
        if kind not in CHANGES:
            return None
        for fault in self.faults:
            if fault['program'] != program.index or fault['step'] > program.steps:
                continue
            action = fault['action']
            persistent = '/lib/persistent/' in path
            node = path.endswith('-0050/eeprom')
            fits = (action in ('kill', 'kill-after') or
                    (action in ('enospc', 'erofs') and persistent and kind != 'unlink') or
                    (action == 'eio' and node and kind in ('write', 'fsync')) or
                    (action == 'short' and kind == 'write'))
            if fits:
                self.faults.remove(fault)
                return FAULT_REPLIES[action]
        return None

    def begin_op(self, program):
        if program.next_op >= len(program.ops):
            if program.kind == 'driver':
                self.send(program, 'exit')
                program.process.wait(timeout=HANG_SECONDS)
                self.close_pipes(program)
            program.finished = True
            self.epoch += 1
            return
        op = program.ops[program.next_op]
        program.op = op
        self.current = program
        self.model.op_started(program, op)
        self.note(f'{program.name} starts {" ".join(op)}')
        if program.kind == 'driver':
            self.send(program, self.driver_line(op))
        else:
            self.spawn(program, self.tool_command(op))
        self.receive(program)

    def step(self, program):
        kind = program.message.split(' ', 1)[0]
        path = program.message.split(' ', 1)[1] if ' ' in program.message else ''
        reply = 'go'
        if kind not in ('wait', 'busy'):
            program.steps += 1
            fault = self.fault_for(program, kind, path)
            if fault is not None:
                reply = fault
                self.model.faulted(program, fault)
                self.note(f'{program.name} fault {fault} at {program.message}')
        if kind in ('lock-sh', 'lock-ex', 'unlock') and path.endswith('-0050/eeprom'):
            program.requested = kind
            if kind == 'unlock' or (kind == 'lock-sh' and program.holding == 'ex'):
                self.model.releasing(program, self.camera.observe())
        if reply.startswith('kill'):
            program.killed = True
        self.send(program, reply)
        self.receive(program)

    def receive(self, program):
        self.current = program
        before = self.model.last
        line = self.read_line(program)
        after = self.camera.observe()
        self.model.observed(program, before, after)
        if line == 'hang':
            self.model.anomaly('hang', f'{program.name} stopped answering in '
                               f'{" ".join(program.op or [])} after {program.message}')
            self.stopped = True
            return
        if program.requested and (line is None or not line.startswith(('wait ', 'busy '))):
            granted = program.requested
            program.requested = None
            program.holding = None if granted == 'unlock' else granted[-2:]
            self.note(f'{program.name} granted {granted}')
            self.check_exclusion(program, granted)
            if granted == 'lock-ex':
                self.model.granted(program, after)
        if line is None:
            self.ended(program)
            return
        if line.startswith('busy '):
            program.requested = None
        if line.startswith('wait '):
            program.blocked_at = self.epoch
        else:
            self.epoch += 1
        if line.startswith(('done ', 'ready ')):
            words = line.split()
            message = line.partition('|')[2].strip()
            self.note(f'{program.name} gets {words[1]} [{words[2]}]' + (f' {message}' if message else ''))
            program.message = None
            program.next_op += 1
            self.model.op_ended(program, line, after)
            program.op = None
            return
        program.message = line

    def check_exclusion(self, program, granted):
        """No two programs hold the EEPROM lock unless both hold it shared."""
        if granted == 'unlock':
            return
        for other in self.programs:
            if other is program or not other.alive() or other.holding is None:
                continue
            if granted == 'lock-ex' or other.holding == 'ex':
                self.model.anomaly('exclusion', f'{program.name} was granted {granted} in '
                                   f'{" ".join(program.op or [])} while {other.name} holds it '
                                   f'{other.holding} (in {" ".join(other.op or ["its own lock"])})')

    def ended(self, program):
        """The process ended: a tool command done, or a program killed."""
        returncode = program.process.wait(timeout=HANG_SECONDS)
        self.close_pipes(program)
        self.epoch += 1
        program.holding = None
        program.message = None
        if program.killed or returncode == -signal.SIGKILL:
            self.note(f'{program.name} killed in {" ".join(program.op or [])}')
            self.model.killed(program, self.camera.observe())
            program.finished = True
            return
        if program.kind == 'driver':
            self.model.anomaly('crash', f'{program.name} ended ({returncode}) in '
                               f'{" ".join(program.op or [])}')
            program.finished = True
            return
        program.next_op += 1
        self.note(f'{program.name} exits {returncode}')
        self.model.tool_ended(program, returncode, self.camera.observe())
        program.op = None

    def deadlock(self):
        waits = []
        for program in self.programs:
            if program.alive():
                waits.append(f'{program.name} in {" ".join(program.op or ["(between calls)"])} '
                             f'at {program.message}')
        self.model.anomaly('deadlock', '; '.join(waits))

    def run(self):
        self.start()
        steps = 0
        while not self.stopped:
            alive = [p for p in self.programs if p.alive()]
            if not alive:
                break
            runnable = [p for p in alive if self.runnable(p)]
            if not runnable:
                self.deadlock()
                break
            steps += 1
            if steps > MOST_STEPS:
                self.model.anomaly('livelock', f'more than {MOST_STEPS} steps')
                break
            program = self.rng.choice(runnable)
            if program.message is None:
                self.begin_op(program)
            else:
                self.step(program)
        self.stop_all()
        return steps

    def stop_all(self):
        for program in self.programs:
            if program.process is not None and program.process.poll() is None:
                program.process.kill()
                program.process.wait()
            self.close_pipes(program)
