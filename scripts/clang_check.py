#!/usr/bin/env python3
"""Compiles every source of the project on its own with clang, syntax only, warnings as errors.

The builds compile their sources in batches (a unity build): a helper one source uses but
another declares, a missing include, or a declaration left unused can hide inside a batch.
Here each source is one translation unit again, with the flags its target gives it (read
from a compilation database of a clang configuration), and clang's own warnings on top of
g++'s. Only the syntax is checked: no code is generated, so the whole tree costs a few
minutes of processor time.

A build that compiles sources one at a time with clang and warnings as errors has already
checked those sources (and more: it generated their code): name its folder with --compiled,
once its default target is built, and only the sources it did not compile are checked here.

usage: clang_check.py <build-dir> [jobs] [--compiled <clang-build-dir>]...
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


def compiled_alone(build_dir):
    """The sources that the default target of a built clang build folder compiles one at a time
    with warnings as errors (not in a batch)."""
    commands = subprocess.run(['ninja', '-C', build_dir, '-t', 'commands'], check=True,
                              stdout=subprocess.PIPE, text=True).stdout
    # Its default target must be built: a source whose compile is still to run is not checked.
    pending = subprocess.run(['ninja', '-C', build_dir, '-n'], check=True, stdout=subprocess.PIPE,
                             text=True).stdout
    if 'no work to do' not in pending:
        sys.exit(f'clang_check.py: {build_dir} is not built')
    out = set()
    for line in commands.splitlines():
        argv = shlex.split(line)
        if not argv or not os.path.basename(argv[0]).startswith('clang') or '-Werror' not in argv \
                or '-c' not in argv:
            continue
        src = argv[argv.index('-c') + 1]
        if not os.path.basename(src).startswith('unity_'):
            out.add(os.path.realpath(os.path.join(build_dir, src)))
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
    args = sys.argv[1:]
    done = set()
    while '--compiled' in args:
        i = args.index('--compiled')
        done |= compiled_alone(args[i + 1])
        del args[i:i + 2]
    build_dir = args[0]
    jobs = int(args[1]) if len(args) > 1 else os.cpu_count()
    every = sources(build_dir)
    todo = [t for t in every if t[0] not in done]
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
    print(f'clang check: {len(todo)} sources ({len(every) - len(todo)} more compiled alone by the builds named), '
          f'{failed} failed, {time.monotonic() - start:.0f} s wall, '
          f'{sum(t for t, _ in times):.0f} s summed over the sources')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
