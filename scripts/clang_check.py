#!/usr/bin/env python3
"""Compiles every source of the project on its own with clang, syntax only, warnings as errors.

The builds compile their sources in batches (a unity build): a helper one source uses but
another declares, a missing include, or a declaration left unused can hide inside a batch.
Here each source is one translation unit again, with the flags its target gives it (read
from a compilation database of a clang configuration), and clang's own warnings on top of
g++'s. Only the syntax is checked: no code is generated, so the whole tree costs a few
minutes of processor time.

usage: clang_check.py <build-dir> [jobs]
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

INCLUDE = re.compile(r'^#include "(.*)"$', re.M)


def sources(build_dir):
    """(source, argv) for each of the project's own sources, each once."""
    root = os.path.realpath(os.path.join(os.path.dirname(__file__), '..'))
    build = os.path.realpath(build_dir)
    seen, out = set(), []
    with open(os.path.join(build, 'compile_commands.json')) as f:
        entries = json.load(f)
    for e in entries:
        argv = shlex.split(e['command'])
        files = [e['file']]
        if os.path.basename(e['file']).startswith('unity_'):
            with open(e['file']) as u:
                files = INCLUDE.findall(u.read())
        for src in files:
            src = os.path.realpath(src)
            # The project's own sources only: not what a build folder generates.
            if not src.startswith(root + os.sep) or src.startswith(build + os.sep) or src in seen:
                continue
            seen.add(src)
            out.append((src, argv, e['directory']))
    return out


def check(src, argv, directory):
    cmd, i = [], 0
    while i < len(argv):
        a = argv[i]
        if a in ('-o', '-c', '-MF', '-MT', '-MQ'):  # the output and the source named by the entry
            i += 2
            continue
        if a in ('-MD', '-MMD'):
            i += 1
            continue
        cmd.append(a)
        i += 1
    cmd += ['-fsyntax-only', src]
    start = time.monotonic()
    r = subprocess.run(cmd, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return src, r.returncode, r.stdout, time.monotonic() - start


def main():
    build_dir = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    todo = sources(build_dir)
    failed, times = 0, []
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for src, rc, text, seconds in pool.map(lambda t: check(*t), todo):
            if rc != 0 or text:
                sys.stdout.write(text)
            failed += rc != 0
            times.append((seconds, src))
    # The slowest sources, so that a growing cost is plain to see.
    for seconds, src in sorted(times, reverse=True)[:5]:
        print(f'  {seconds:6.1f} s  {os.path.relpath(src)}')
    print(f'clang check: {len(todo)} sources, {failed} failed, {time.monotonic() - start:.0f} s wall, '
          f'{sum(t for t, _ in times):.0f} s summed over the sources')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
