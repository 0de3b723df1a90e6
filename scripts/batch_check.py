#!/usr/bin/env python3
"""Compiles, syntax only, the batches of sources that a build left out of its default target.

The default configuration (`cmake -S . -B build -G Ninja`, as the README and scripts/demo.sh
build it) compiles every target in batches of sources (a unity build). The test script's
normal build is that configuration, but it leaves the test programs whose tests it does not
run out of its default target, and the sanitizer builds compile source by source. A batch that
only the default configuration compiles (two sources of one test program with helpers of one
name in their anonymous namespaces, say) would then fail only for whoever builds the README's
way. Here every compile of the build folder whose object the build did not make is run with
its own command, syntax only: what fails here fails in the default configuration. No code is
generated, so it costs a fraction of building those programs.

usage: batch_check.py <built g++ build-dir> [jobs]
"""
import concurrent.futures
import json
import os
import shlex
import sys
import time

from clang_check import check


def left_out(build_dir):
    """(source, argv, directory) for each compile of the build whose object does not exist."""
    with open(os.path.join(build_dir, 'compile_commands.json')) as f:
        entries = json.load(f)
    out = []
    for e in entries:
        argv = shlex.split(e['command'])
        if '-o' not in argv:
            continue
        obj = os.path.join(e['directory'], argv[argv.index('-o') + 1])
        if not os.path.exists(obj):
            out.append((e['file'], argv, e['directory']))
    return out


def main():
    build_dir = os.path.realpath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    todo = left_out(build_dir)
    failed, spent = 0, 0.0
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for src, rc, text, seconds in pool.map(lambda t: check(*t), todo):
            if rc != 0:
                print(f'{os.path.relpath(src)} (as the default configuration compiles it):')
                sys.stdout.write(text)
            failed += rc != 0
            spent += seconds
    print(f'batch check: {len(todo)} compiles left out of the build, {failed} failed, '
          f'{time.monotonic() - start:.0f} s wall, {spent:.0f} s summed')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
