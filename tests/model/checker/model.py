# SPDX-License-Identifier: MIT
"""The reference model: what each call is documented to do, applied in the
order the programs ran, and the checks of a history against it.

The model follows the image as a list of the states it may be in (one,
unless a program was killed or failed half-way), the part likewise, and per
program its in-memory copies, the image it last saw (for the conflict
check), its transaction and the lock it holds."""
import json
from dataclasses import dataclass, field

from . import image

BUSY, IO, CONFLICT, BAD_ARGUMENT, READ_ONLY = 13, 1, 4, 12, 3
CHANGES_OUTSIDE_TRANSACTION = ('store', 'format', 'erase', 'restore')
SETTERS = ('set', 'unset', 'import', 'replace', 'remove')


@dataclass
class ProgramModel:
    inited: bool = False
    read_only: bool = False
    seen: bytes | None = None      # the first 688 bytes this program last saw
    copies: dict | None = None
    transaction: bool = False
    transaction_image: dict | None = None
    transaction_base: bytes | None = None  # the first 688 bytes begin read
    caller_lock: int = 0
    timeout: int = -1
    # Of the operation in progress:
    changed: bool = False
    faulted: bool = False
    grant: object = None           # the snapshot when it was granted the exclusive lock
    release: object = None         # the snapshot when it gave a lock back
    states: list = field(default_factory=list)


def unique(states):
    out = []
    for state in states:
        if state not in out:
            out.append(state)
    return out


def parse_done(line):
    """'done RC ERROR key=value... |message' as (rc, error, copies, message)."""
    head, _, message = line.partition('|')
    words = head.split()
    rc, error = int(words[1]), int(words[2])
    copies = {}
    for word in words[3:]:
        key, _, value = word.partition('=')
        copies[key] = int(value) if key in ('calib_temp', 'focus_offset', 'version') else value
    return rc, error, copies, message.strip()


class Model:
    def __init__(self, camera, history):
        self.camera = camera
        self.size = camera.size
        self.history = history
        self.anomalies = []
        self.kills = 0
        self.cut_commit = False
        self.cut_heads = set()  # the heads of what each cut commit found and wrote
        self.mismatch_allowed = False
        self.last = None
        self.in_flight = {}
        self.programs = {}
        first = camera.observe()
        self.last = first
        self.image = [image.fields(first.current(self.size))]
        self.part = [image.fields(first.part)]

    def anomaly(self, kind, detail):
        self.anomalies.append((kind, detail))

    def of(self, program):
        return self.programs.setdefault(program.index, ProgramModel())

    # ---- what the scheduler reports ----------------------------------------

    def op_started(self, program, op):
        m = self.of(program)
        m.changed = m.faulted = False
        m.grant = m.release = None
        m.states = list(self.image)
        if not self.last.journal:
            m.states.append(image.fields(self.last.current(self.size)))
        self.in_flight[program.index] = (program, op, list(self.image), list(self.part))

    def faulted(self, program, reply):
        self.of(program).faulted = True
        if program.op and program.op[0] in ('commit', 'writeback', 'batch'):
            self.commit_cut(program)

    def commit_cut(self, program):
        self.cut_commit = True
        grant = self.of(program).grant
        if grant is not None:
            self.cut_heads.add(grant.part[:image.PREFIX])
            if grant.mirror is not None:
                self.cut_heads.add(grant.mirror[:image.PREFIX])

    def granted(self, program, snapshot):
        self.of(program).grant = snapshot

    def releasing(self, program, snapshot):
        self.of(program).release = snapshot

    def observed(self, program, before, after):
        # A step that begins with a journal beside the mirror finishes a
        # journalled change (this program's, counted when it wrote the
        # journal, or a cut-short one's): no change of what the image holds.
        if before is not None and before.key() != after.key() and program.op is not None \
                and not before.journal:
            self.of(program).changed = True
        if not after.journal:
            state = image.fields(after.current(self.size))
            for index in self.in_flight:
                self.of_index(index).states.append(state)
        self.last = after

    def of_index(self, index):
        return self.programs.setdefault(index, ProgramModel())

    def set_image(self, states):
        self.image = unique(states)
        for index in self.in_flight:
            self.of_index(index).states.extend(self.image)

    # ---- the after-states ------------------------------------------------------

    def effect(self, program, op):
        """What a changing operation makes of the image and the part:
        (image function, part function), or None when it changes neither."""
        m = self.of(program)
        name = op[0]
        if program.kind == 'driver':
            if name in CHANGES_OUTSIDE_TRANSACTION and m.transaction:
                return None
            if name == 'store' and m.copies is not None:
                copies = dict(m.copies)
                return (lambda state: copies), None
            if name == 'format':
                return (lambda state: image.formatted()), None
            if name == 'erase':
                return (lambda state: image.erased()), None
            if name == 'restore':
                restored = self.camera.fields_of(op[1])
                return (lambda state: restored), None
            if name == 'end' and m.transaction_image is not None:
                final = dict(m.transaction_image)
                return (lambda state: final), None
            if name in ('commit', 'writeback') and (name == 'writeback' or op[1] != '2'):
                return None, 'commit'
            if name in ('discard', 'discard_forced'):
                return None, 'discard'
            return None
        return self.tool_effect(op)

    def tool_effect(self, op):
        name = op[0]
        if name == 'set':
            changes = {}
            for word in op[1:]:
                key, _, value = word.partition('=')
                changes[key] = int(value) if key in ('calib_temp', 'focus_offset') else value
            return (lambda state: {**state, **changes}), None
        if name == 'import':
            kind, source = op[-2], op[-1]
            digest = self.camera.md5_of(source)
            return (lambda state: {**state, kind: digest}), None
        if name == 'restore':
            restored = self.camera.fields_of(op[1])
            return (lambda state: restored), None
        if name == 'apply':
            return (lambda state: {**state, 'serialnumber': 'AP1', 'calib_temp': 12}), None
        if name == 'batch':
            change = (lambda state: {**state, 'site_id': 'bt', 'serialnumber': 'BT9'})
            return change, ('commit' if '--commit' in op else None)
        if name == 'commit' and '--dry-run' not in op:
            return None, 'commit'
        if name == 'discard':
            return None, 'discard'
        return None

    def apply_effect(self, effect, keep_before):
        """The image after an operation that succeeded (keep_before False) or
        that may or may not have taken effect (True)."""
        if effect is None:
            return
        change, part_change = effect
        images, parts = list(self.image), list(self.part)
        if change is not None:
            after = [change(state) for state in images]
            self.set_image(images + after if keep_before else after)
            if any(state['version'] == 0xFFFF for state in after):
                self.mismatch_allowed = True
        if part_change == 'commit':
            self.part = unique(parts + self.image if keep_before else list(self.image))
        elif part_change == 'discard':
            self.set_image(images + parts if keep_before else parts)

    # ---- the checks at the end of an operation ----------------------------------

    def killed(self, program, snapshot):
        self.kills += 1
        entry = self.in_flight.pop(program.index, None)
        if entry is None:
            return
        op = entry[1]
        if op[0] in ('commit', 'writeback', 'batch'):
            self.commit_cut(program)
        self.apply_effect(self.effect(program, op), keep_before=True)
        if self.of(program).changed:
            self.mismatch_allowed = self.mismatch_allowed or op[0] in ('erase',)
        self.compare(snapshot)

    def op_ended(self, program, line, snapshot):
        self.in_flight.pop(program.index, None)
        rc, error, copies, message = parse_done(line)
        self.check_driver(program, program.op, rc, error, copies, message, snapshot)
        self.compare(snapshot)

    def reader_check(self, program, op, values, keys):
        m = self.of(program)
        wanted = {key: values[key] for key in keys}
        for state in m.states:
            if all(state.get(key) == wanted[key] for key in keys):
                return
        self.anomaly('reader', f'{program.name} {" ".join(op)} got {image.describe(wanted)}, '
                     f'no image the model had during the call')

    def check_driver(self, program, op, rc, error, copies, message, snapshot):
        m = self.of(program)
        name = op[0]
        where = f'{program.name} {" ".join(op)}'
        failed = rc < 0
        said = f'{rc} [{error}] {message}'.strip()
        if name == 'timeout':
            m.timeout = int(op[1])
        if failed and error == BUSY and m.timeout < 0:
            self.anomaly('busy', f'{where} gave up waiting with an unbounded timeout: {said}')
        if failed and error == BUSY and m.changed:
            self.anomaly('busy', f'{where} ran out of time yet changed the image: {said}')
        if failed and error == IO and not m.faulted:
            self.anomaly('io', f'{where} failed with no fault injected: {said}')
        changes_files = (name in CHANGES_OUTSIDE_TRANSACTION and not m.transaction) or \
            name in ('end', 'discard', 'discard_forced', 'writeback') or \
            (name == 'commit' and op[1] != '2')
        if m.inited and not m.read_only and m.caller_lock == 1 and changes_files:
            if (failed and error != BAD_ARGUMENT) or (not failed and m.changed):
                self.anomaly('shared-lock', f'{where} under this process\'s shared lock was not '
                             f'refused: {said}')
            if m.changed:
                self.anomaly('shared-lock', f'{where} under a shared lock changed the image')
        if m.inited and m.read_only and (name in SETTERS or changes_files or name == 'begin') \
                and name not in ('commit', 'writeback') and not failed:
            self.anomaly('read-only', f'{where} succeeded in a read-only session')
        self.check_conflict(program, op, rc, error, said)
        self.check_transaction(program, op, rc, error, said)
        if m.inited and not m.read_only:
            effect = self.effect(program, op)
            if not failed and (m.changed or name not in ('end',)):
                self.apply_effect(effect, keep_before=False)
            elif failed and m.changed:
                self.apply_effect(effect, keep_before=True)
            if name in ('erase',) and (m.changed or not failed):
                self.mismatch_allowed = True
        if not failed and name in ('commit', 'writeback') and m.changed:
            pass
        if m.changed and self.changes_nothing(m, op):
            self.anomaly('stray-change', f'{where} changed the image or the part: {said}')
        self.follow_copies(program, op, rc, error, copies, said, snapshot)

    def changes_nothing(self, m, op):
        name = op[0]
        if name in ('init',):
            return False
        if name in CHANGES_OUTSIDE_TRANSACTION:
            return m.transaction
        if name in ('end', 'discard', 'discard_forced', 'writeback'):
            return False
        if name == 'commit':
            return op[1] == '2'
        return True

    def check_conflict(self, program, op, rc, error, said):
        m = self.of(program)
        name = op[0]
        checked = (name in CHANGES_OUTSIDE_TRANSACTION and not m.transaction) or \
            (name == 'end' and m.transaction)
        if not checked or not m.inited or m.read_only or m.seen is None:
            return
        # A transaction begun on an image other than the one last seen made
        # its runs from another program's change: its end is a conflict
        # wherever the image went since (back to what was seen too).
        begun_apart = name == 'end' and m.transaction_base is not None and \
            m.transaction_base != m.seen
        now = None
        if m.grant is not None and not m.grant.journal:
            now = m.grant.current(self.size)[:image.PREFIX]
        if rc >= 0 and m.changed and now is not None and now != m.seen:
            before = image.describe(image.fields(now + bytes(0)))
            self.anomaly('lost-update', f'{program.name} {" ".join(op)} wrote over a change by '
                         f'another program (the image held {before}, not what this program '
                         f'last saw)')
        elif rc >= 0 and m.changed and begun_apart:
            self.anomaly('lost-update', f'{program.name} {" ".join(op)} applied runs made from '
                         f'an image another program changed before the transaction began')
        # A cut-short change is finished first: the image it checks is not
        # yet known.
        if rc < 0 and error == CONFLICT and now is not None and now == m.seen and \
                not begun_apart:
            self.anomaly('false-conflict', f'{program.name} {" ".join(op)} refused a conflict '
                         f'though the image is as this program last saw it')

    def check_transaction(self, program, op, rc, error, said):
        m = self.of(program)
        name = op[0]
        where = f'{program.name} {" ".join(op)}'
        if not m.inited or m.read_only:
            return
        if name == 'abort':
            if m.transaction and rc < 0 and not m.faulted and \
                    not (error == BUSY and m.timeout >= 0):
                self.anomaly('transaction', f'{where} refused though a transaction is open: '
                             f'{said}')
            if not m.transaction and rc >= 0:
                self.anomaly('transaction', f'{where} succeeded with no transaction open')
        if name == 'end' and not m.transaction and rc >= 0:
            self.anomaly('transaction', f'{where} succeeded with no transaction open')
        if name in ('commit', 'writeback', 'discard', 'discard_forced') and m.transaction:
            dry = name == 'commit' and op[1] == '2'
            if not dry and rc >= 0:
                self.anomaly('transaction', f'{where} succeeded inside a transaction')
        if m.transaction and name in CHANGES_OUTSIDE_TRANSACTION and m.changed:
            self.anomaly('transaction', f'{where} inside a transaction changed the image')

    def follow_copies(self, program, op, rc, error, copies, said, snapshot):
        """The program's in-memory copies as the model gives them, compared
        with what the program reports; then its transaction, lock and seen."""
        m = self.of(program)
        name = op[0]
        where = f'{program.name} {" ".join(op)}'
        failed = rc < 0
        expected = dict(m.copies) if m.copies is not None else None
        held_at = m.release if m.release is not None else snapshot
        current = held_at.current(self.size)
        if name in ('init', 'init_ro'):
            if failed and error == BAD_ARGUMENT and m.caller_lock == 1 and m.inited:
                return  # refused under this process's shared lock: the session stays
            if not failed:
                self.reader_check(program, op, copies, image.KEYS)
                m.inited, m.read_only = True, name == 'init_ro'
                m.transaction = False
                m.seen = current[:image.PREFIX]
            else:
                m.inited = False
            m.copies = copies
            return
        if not m.inited:
            m.copies = copies
            return
        if expected is not None and not failed:
            if name == 'set':
                value = op[2] if len(op) > 2 else ''
                expected[op[1]] = int(value) if op[1] in ('calib_temp', 'focus_offset') \
                    else (value or '""')
            elif name == 'unset':
                expected[op[1]] = -1 if op[1] == 'calib_temp' else '~'
            elif name in ('import', 'replace') and rc > 0:
                expected[op[1]] = self.camera.md5_of(op[2])
            elif name == 'remove':
                expected[op[1]] = '""'
            elif name == 'restore':
                expected = self.camera.fields_of(op[1])
            elif name == 'format':
                expected = image.formatted()
            elif name in ('discard', 'discard_forced'):
                expected = image.fields(held_at.part)
                m.seen = held_at.part[:image.PREFIX]
            elif name == 'abort':
                # Reloaded from the image as it was at some point of the call.
                matching = [state for state in m.states
                            if all(state.get(k) == copies.get(k) for k in image.KEYS)]
                expected = matching[0] if matching else image.fields(current)
        if name == 'format' and failed:
            expected = None
        if expected is not None and any(expected.get(k) != copies.get(k) for k in image.KEYS):
            self.anomaly('copies', f'{where}: in-memory copies hold {image.describe(copies)}, '
                         f'the model gives {image.describe(expected)}')
        m.copies = copies
        # The transaction, the caller's lock and what was last seen.
        if name == 'begin' and not failed:
            m.transaction = True
            m.transaction_image = image.fields(current)
            m.transaction_base = current[:image.PREFIX]
        elif m.transaction and name in CHANGES_OUTSIDE_TRANSACTION and not failed:
            if name == 'store':
                m.transaction_image = dict(copies)
            elif name == 'format':
                m.transaction_image = image.formatted()
            elif name == 'erase':
                m.transaction_image = image.erased()
            elif name == 'restore':
                m.transaction_image = self.camera.fields_of(op[1])
        elif name == 'end' and m.transaction and (not failed or m.changed):
            m.transaction = False
            if m.changed:
                m.seen = current[:image.PREFIX] if not failed else None
        elif name == 'abort' and not failed:
            m.transaction = False
        elif name in CHANGES_OUTSIDE_TRANSACTION and m.changed:
            m.seen = current[:image.PREFIX] if not failed else None
        if name == 'lock' and not failed:
            m.caller_lock = int(op[1])
        elif name == 'unlock':
            m.caller_lock = 0

    def tool_ended(self, program, returncode, snapshot):
        self.in_flight.pop(program.index, None)
        m = self.of(program)
        op = program.op
        name = op[0]
        with open(program.output + '.err', errors='replace') as err:
            stderr = err.read()
        first = stderr.strip().splitlines()[0] if stderr.strip() else ''
        busy = 'locked by another program' in stderr or 'is working on' in stderr
        failed = returncode != 0
        if failed and not (busy or m.faulted):
            expected = (name == 'import' and '--replace' not in op and 'present' in stderr) or \
                (name == 'verify' and self.mismatch_allowed) or \
                (name in ('commit', 'discard') and 'interrupted commit' in stderr) or \
                'not formatted' in stderr or \
                'is corrupt' in stderr
            if not expected:
                self.anomaly('tool', f'{program.name} {" ".join(op)} exited {returncode}: {first}')
        effect = self.tool_effect(op)
        if not failed:
            self.apply_effect(effect, keep_before=False)
        elif m.changed:
            self.apply_effect(effect, keep_before=True)
        if name == 'show' and not failed:
            with open(program.output + '.out') as out:
                shown = json.load(out)['fields']
            values = {key: (shown.get(key) if shown.get(key) is not None else
                            (-1 if key in ('calib_temp', 'focus_offset') else '~'))
                      for key in image.PARAM_KEYS}
            if values['site_id'] == '':
                values['site_id'] = '""'
            self.reader_check(program, op, values, image.PARAM_KEYS)
        if name == 'backup' and not failed:
            with open(self.camera.path(f'out-{program.name}-{program.next_op - 1}'), 'rb') as src:
                backup = src.read()
            self.reader_check(program, op, image.fields(backup), image.KEYS)
            problems = image.block_problems(backup)
            if problems and not self.mismatch_allowed:
                self.anomaly('reader', f'{program.name} backup holds {"; ".join(problems)}')
        self.compare(snapshot)

    def compare(self, snapshot):
        """The image and the part against the model, when no operation in
        flight has changed them yet."""
        if any(self.of_index(index).changed for index in self.in_flight):
            return
        if not snapshot.journal:
            actual = image.fields(snapshot.current(self.size))
            if self.image and actual not in self.image:
                self.anomaly('image', f'the image holds {image.describe(actual)}; the model '
                             f'gives {" or ".join(image.describe(s) for s in self.image)}')
            self.image = [actual]
            problems = image.block_problems(snapshot.current(self.size))
            if problems and not self.mismatch_allowed:
                self.anomaly('blocks', '; '.join(problems))
                self.mismatch_allowed = True
        if not snapshot.committing:
            actual = image.fields(snapshot.part)
            if self.part and actual not in self.part:
                self.anomaly('part', f'the part holds {image.describe(actual)}; the model gives '
                             f'{" or ".join(image.describe(s) for s in self.part)}')
            self.part = [actual]

    # ---- the closing checks ------------------------------------------------------------

    def torn_in_its_head(self, snapshot):
        """A commit cut short part-way through the head, whose mirror a
        forced discard then dropped: the part's first 688 bytes are neither
        those the commit found nor those it was writing, so the closing
        commit must refuse to end the interrupted-commit record.  A part left
        as it was, or with its head written whole, is no excuse."""
        return self.cut_commit and snapshot.committing and \
            snapshot.part[:image.PREFIX] not in self.cut_heads

    def close(self, driver):
        """After the last program: the image as the model gives it, a
        closing commit, and nothing left behind."""
        if any(kind in ('deadlock', 'hang', 'livelock', 'start') for kind, _ in self.anomalies):
            return
        snapshot = self.camera.observe()
        self.in_flight.clear()
        if snapshot.committing and not self.cut_commit:
            self.anomaly('stray', 'an interrupted-commit record is left though no commit was '
                         'cut short')
        self.compare(snapshot)
        answers = self.camera.run_driver(driver, [f'init {self.size}', 'commit 0'])
        if len(answers) == 2 and answers[1].startswith('done -1 5 ') and \
                self.torn_in_its_head(snapshot):
            return  # rightly refused
        if len(answers) != 2 or any(not answer.startswith('done 0 ') for answer in answers):
            self.anomaly('closing', f'the closing init and commit failed: {"; ".join(answers)}')
            return
        after = self.camera.observe()
        if after.entries:
            self.anomaly('stray', f'left in the persistent directory after a commit: '
                         f'{", ".join(after.entries)}')
        actual = image.fields(after.part)
        if self.image and actual not in self.image:
            self.anomaly('part', f'after the closing commit the part holds '
                         f'{image.describe(actual)}; the model gives '
                         f'{" or ".join(image.describe(s) for s in self.image)}')
        problems = image.block_problems(after.part)
        if problems and not self.mismatch_allowed:
            self.anomaly('blocks', 'after the closing commit: ' + '; '.join(problems))
