#!/usr/bin/env python3
"""Checks that no library source includes a header of a module above its own.

The tree is a stack of rows (docs/ARCHITECTURE.md): a module uses only the modules in the rows
below its own, and in the platform row those to its right. This reads every `#include "x/..."`
of the libraries' own sources (not their tests, test scaffolding, tools, benchmarks or fuzz
targets, which may reach higher for an oracle or a driver) and fails on one that names a
header of a module in the same row or above. Run from anywhere: python3 scripts/layer_check.py
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Folder of a module -> (row, place in the row). Higher rows use lower ones; within a row a
# module uses only those of a lower place (in the platform row, those to its right).
MODULES = {
    'platform/win': (0, 0),
    'platform/cpu': (0, 1),
    'platform/dshow': (0, 2),
    'platform/libav': (0, 3),
    'platform/corbrin': (0, 4),
    'platform/devices': (0, 5),
    'platform/afx': (0, 6),
    'filterkit': (1, 0),
    'rtmp': (1, 0),
    'audio': (2, 0),  # audio_interfaces: the audio encoders' shared interfaces, below them
    'encoders/vp6': (2, 1),
    'encoders/h264': (2, 1),
    'audio/mp3': (2, 1),
    'audio/nellymoser': (2, 1),
    'audio/aac': (2, 1),
    'zktmuxlib': (2, 1),
    'renderers': (2, 1),
    'profile': (3, 0),
    'tolvary_console': (4, 0),
    'engine': (5, 0),
    'gui': (6, 0),
    'VTLLauncher': (6, 0),
    'TimeCode': (6, 0),
    'tolvary_console/program': (6, 0),  # the program Vantrel_console, a front end on the services
}
# Sources of a folder that belong to another module than the folder says.
FILE_MODULES = {
    'tolvary_console/src/console_command_line.cpp': 'tolvary_console/program',
    'tolvary_console/src/main.cpp': 'tolvary_console/program',
}

# First folder of an include -> the module whose public headers it names.
PREFIXES = {
    'win': 'platform/win', 'cpu': 'platform/cpu', 'dshow': 'platform/dshow', 'libav': 'platform/libav',
    'corbrin': 'platform/corbrin', 'devices': 'platform/devices', 'afx': 'platform/afx',
    'filterkit': 'filterkit', 'rtmp': 'rtmp', 'audio': 'audio', 'vp6': 'encoders/vp6', 'h264': 'encoders/h264',
    'nellymoser': 'audio/nellymoser', 'aac': 'audio/aac', 'zktmux': 'zktmuxlib', 'renderers': 'renderers',
    'profile': 'profile', 'console': 'tolvary_console', 'engine': 'engine', 'gui': 'gui', 'launcher': 'VTLLauncher',
    'timecode': 'TimeCode',
}
# Headers a lower module is meant to build against although they live in a higher one's folder.
CONTRACTS = {
    'engine/timecode_contract.h',  # the timecode plug-in's contract
}
SKIP_DIRS = {'tests', 'testing', 'tools', 'bench', 'fuzz', 'build'}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(path):
    best = None
    for folder in MODULES:
        if path == folder or path.startswith(folder + '/'):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def allowed(user, used):
    if user == used:
        return True
    (ur, up), (dr, dp) = MODULES[user], MODULES[used]
    return dr < ur or (dr == ur and dp < up)


def main():
    faults = []
    for folder in sorted(MODULES):
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, folder)):
            dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS and not d.endswith('_testing')]
            rel_dir = os.path.relpath(dirpath, ROOT)
            user = module_of(rel_dir)
            if user != folder:
                continue  # a nested module's own folder: walked as that module
            for name in filenames:
                if not name.endswith(('.cpp', '.h', '.inc', '.cc')):
                    continue
                rel = os.path.join(rel_dir, name)
                owner = FILE_MODULES.get(rel, user)
                with open(os.path.join(ROOT, rel), encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or '/' not in m.group(1) or m.group(1) in CONTRACTS:
                            continue
                        used = PREFIXES.get(m.group(1).split('/')[0])
                        if used and not allowed(owner, used):
                            faults.append(f'{rel}:{number}: {owner} includes "{m.group(1)}" of {used}, a module above it')
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f'layer check: {len(faults)} includes reach up the stack', file=sys.stderr)
        return 1
    print('layer check: every library include points down the stack')
    return 0


if __name__ == '__main__':
    sys.exit(main())
