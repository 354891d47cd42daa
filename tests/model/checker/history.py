# SPDX-License-Identifier: MIT
"""A history drawn from a seed: the camera, two to four programs with their
operations, and the faults.  Everything the run does follows from it and
from the seed of the schedule, so a seed replays exactly."""
import random

SIZES = (2048, 2048, 131072)
SERIALS = ('A1', 'B22', 'C333', 'D4444', 'E5')
SITES = ('s1', 'st2', '')
NUMBERS = (-1, 0, 7, 300, -40)
BLOCK_KINDS = ('dpc', 'acc-cal', 'misc')
BLOCK_FILES = ('blk0', 'blk1', 'blk2', 'blk3')
BACKUPS = ('backup0', 'backup1')


def driver_op(rng, size, in_transaction):
    """One library call, weighted towards the ones that meet other programs."""
    roll = rng.random()
    if roll < 0.22:
        field = rng.choice(('serialnumber', 'serialnumber', 'site_id', 'calib_temp',
                            'focus_offset'))
        if field == 'serialnumber':
            return ['set', field, rng.choice(SERIALS)]
        if field == 'site_id':
            return ['set', field, rng.choice(SITES)]
        return ['set', field, str(rng.choice(NUMBERS))]
    if roll < 0.24:
        return ['unset', rng.choice(('serialnumber', 'calib_temp', 'site_id'))]
    if roll < 0.42:
        return ['store']
    if roll < 0.50:
        return ['commit', rng.choice(('0', '0', '1', '2'))]
    if roll < 0.53:
        return ['writeback']
    if roll < 0.60:
        return ['init', str(size)]
    if roll < 0.63:
        return ['init_ro', str(size)]
    if roll < 0.67:
        return ['import', rng.choice(BLOCK_KINDS), rng.choice(BLOCK_FILES)]
    if roll < 0.69:
        return ['remove', rng.choice(BLOCK_KINDS)]
    if roll < 0.71:
        return ['replace', rng.choice(BLOCK_KINDS), rng.choice(BLOCK_FILES)]
    if roll < 0.73:
        return ['format']
    if roll < 0.74:
        return ['erase']
    if roll < 0.76:
        return ['restore', rng.choice(BACKUPS)]
    if roll < 0.79:
        return ['discard'] if rng.random() < 0.8 else ['discard_forced']
    if roll < 0.83:
        return ['end'] if in_transaction else ['begin']
    if roll < 0.85:
        return ['abort'] if in_transaction else ['begin']
    if roll < 0.90:
        return ['lock', rng.choice(('1', '2'))]
    if roll < 0.93:
        return ['unlock']
    if roll < 0.95:
        return ['timeout', rng.choice(('-1', '0', '20'))]
    if roll < 0.97:
        return ['fork']
    return ['read']


def driver_ops(rng, size):
    ops = []
    if rng.random() < 0.3:
        ops.append(['timeout', rng.choice(('0', '20'))])
    ops.append(['init', str(size)] if rng.random() < 0.85 else ['init_ro', str(size)])
    in_transaction = False
    for _ in range(rng.randint(2, 9)):
        op = driver_op(rng, size, in_transaction)
        ops.append(op)
        if op[0] == 'begin':
            in_transaction = True
        elif op[0] in ('end', 'abort'):
            in_transaction = False
            # What a program does after an end that may have failed.
            if op[0] == 'end' and rng.random() < 0.4:
                ops.append([rng.choice(('abort', 'store', 'end'))])
    return ops


def tool_op(rng):
    roll = rng.random()
    if roll < 0.22:
        return ['set', f'serialnumber={rng.choice(SERIALS)}']
    if roll < 0.30:
        return ['set', f'calib_temp={rng.choice(NUMBERS)}', f'site_id={rng.choice(SITES[:2])}']
    if roll < 0.38:
        kind = rng.choice(BLOCK_KINDS)
        return ['import', '--replace', kind, rng.choice(BLOCK_FILES)] if rng.random() < 0.5 \
            else ['import', kind, rng.choice(BLOCK_FILES)]
    if roll < 0.50:
        return ['commit'] + rng.choice(([], [], ['--dry-run'], ['--full']))
    if roll < 0.56:
        return ['discard', '--yes']
    if roll < 0.68:
        return ['show', '--json']
    if roll < 0.74:
        return ['verify']
    if roll < 0.79:
        return ['backup', 'OUT']
    if roll < 0.84:
        return ['restore', rng.choice(BACKUPS), '--yes']
    if roll < 0.90:
        return ['apply', 'apply0']
    return ['batch'] + (['--commit'] if rng.random() < 0.5 else []) + ['batch0']


def tool_ops(rng):
    return [tool_op(rng) for _ in range(rng.randint(1, 3))]


def faults(rng, programs):
    """Faults by program and its step (a gate it reaches): kills, failing
    transfers of the part, a full or read-only persistent directory."""
    out = []
    for _ in range(rng.choice((0, 0, 1, 1, 2))):
        program = rng.randrange(len(programs))
        action = rng.choice(('kill', 'kill', 'kill-after', 'enospc', 'erofs', 'eio', 'short'))
        out.append({'program': program, 'step': rng.randint(1, 25), 'action': action})
    return out


def generate(seed):
    rng = random.Random(seed)
    size = rng.choice(SIZES)
    programs = []
    for _ in range(rng.randint(2, 4)):
        if rng.random() < 0.3:
            programs.append({'kind': 'tool', 'ops': tool_ops(rng)})
        else:
            programs.append({'kind': 'driver', 'ops': driver_ops(rng, size)})
    return {
        'seed': seed,
        'size': size,
        'start': rng.choice(('blank', 'backup0', 'backup1', 'backup1')),
        'slow': rng.random() < 0.2,
        'programs': programs,
        'faults': faults(rng, programs),
    }


def operation_count(history):
    return sum(len(program['ops']) for program in history['programs'])


def describe(history):
    lines = [f"seed {history['seed']}: {history['size']}-byte part, starting {history['start']}"
             + (', slow part' if history['slow'] else '')]
    for index, program in enumerate(history['programs']):
        ops = '; '.join(' '.join(op) for op in program['ops'])
        lines.append(f"  P{index} ({program['kind']}): {ops}")
    for fault in history['faults']:
        lines.append(f"  fault: {fault['action']} of P{fault['program']} at its step {fault['step']}")
    return '\n'.join(lines)
