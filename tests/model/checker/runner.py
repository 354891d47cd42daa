# SPDX-License-Identifier: MIT
"""One history from its description to its anomalies, and the shrinking of
a failing one."""
import copy
import json
import shutil
import tempfile

from . import history as histories
from .camera import Camera
from .model import Model
from .scheduler import Scheduler


def run_history(history, paths, keep=False):
    """Runs one history; returns (anomalies, log, kills, steps)."""
    directory = tempfile.mkdtemp(prefix=f"lensunit-model-{history['seed']}-")
    try:
        camera = Camera(directory, paths['tool'], history['size'], history['seed'])
        camera.create(history['start'])
        model = Model(camera, history)
        log = []
        scheduler = Scheduler(history, camera, paths, model, log)
        steps = scheduler.run()
        model.close(paths['driver'])
        return model.anomalies, log, model.kills, steps
    finally:
        if not keep:
            shutil.rmtree(directory, ignore_errors=True)


def kinds(anomalies):
    return {kind for kind, _ in anomalies}


def shrink(history, paths, anomalies, budget=60):
    """A shorter history that still shows an anomaly of the same kinds:
    whole programs, faults and single operations left out while it does."""
    wanted = kinds(anomalies)
    best = history
    tries = 0

    def still_fails(candidate):
        nonlocal tries
        tries += 1
        found, _, _, _ = run_history(candidate, paths)
        return found and kinds(found) & wanted

    changed = True
    while changed and tries < budget:
        changed = False
        for index in range(len(best['programs'])):
            if len(best['programs']) <= 1 or tries >= budget:
                break
            candidate = copy.deepcopy(best)
            del candidate['programs'][index]
            candidate['faults'] = [dict(f, program=f['program'] - (f['program'] > index))
                                   for f in candidate['faults'] if f['program'] != index]
            if still_fails(candidate):
                best, changed = candidate, True
                break
        for index in range(len(best['faults'])):
            if tries >= budget:
                break
            candidate = copy.deepcopy(best)
            del candidate['faults'][index]
            if still_fails(candidate):
                best, changed = candidate, True
                break
        for program in range(len(best['programs'])):
            ops = best['programs'][program]['ops']
            for index in reversed(range(len(ops))):
                if len(ops) <= 1 or tries >= budget:
                    break
                candidate = copy.deepcopy(best)
                del candidate['programs'][program]['ops'][index]
                if still_fails(candidate):
                    best, changed = candidate, True
                    ops = best['programs'][program]['ops']
    return best


def report(history, anomalies, log, shrunk=None):
    lines = [f"ANOMALY seed {history['seed']}:"]
    lines += [f'  {kind}: {detail}' for kind, detail in anomalies]
    lines.append(histories.describe(history))
    lines.append('  last steps: ' + ' | '.join(log[-12:]))
    if shrunk is not None and shrunk != history:
        lines.append('shrunk to:')
        lines.append(histories.describe(shrunk))
        lines.append('  replay: save as FILE and run tests/model/run --history FILE: '
                     + json.dumps(shrunk))
    return '\n'.join(lines)
