#!/usr/bin/env python3
"""Runs the house's clang-tidy checks (.clang-tidy) over the project's own sources.

Every source of the libraries, programs, tools, benchmarks and fuzz targets, each with the
flags its target gives it (from a compilation database of a clang configuration, the same
one scripts/clang_check.py reads), with every finding an error. Test sources are left out:
they are most of the tree's compile time and the checks are about the code that ships.
A finding the code means (a check that cannot see why) is marked where it stands with
`// NOLINT(<check>): <why>`.

usage: tidy_check.py <build-dir> [jobs] [path prefix]...
  path prefixes (relative to the tree) limit the run to the sources under them.
"""
import concurrent.futures
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clang_check import sources  # noqa: E402  (one reading of the compilation database)

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
TEST_DIRS = {'tests', 'testing'}
EXTRA = os.environ.get('VTL_TIDY_ARGS', '').split()


def is_test(src):
    parts = os.path.relpath(src, ROOT).split(os.sep)
    return any(p in TEST_DIRS or p.endswith('_testing') for p in parts[:-1])


def tidy(src, build_dir):
    start = time.monotonic()
    r = subprocess.run(['clang-tidy', '-p', build_dir, '--quiet', '--warnings-as-errors=*'] + EXTRA + [src],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # clang-tidy prints a count of the warnings it suppressed on stderr even when quiet.
    text = '\n'.join(line for line in r.stdout.splitlines()
                     if not line.endswith(('warnings generated.', 'warning generated.')) and
                     'Suppressed' not in line and 'Use -header-filter' not in line and
                     'Use -system-headers' not in line)
    return src, r.returncode, text, time.monotonic() - start


def main():
    args = sys.argv[1:]
    build_dir = os.path.realpath(args[0])
    jobs = int(args[1]) if len(args) > 1 else os.cpu_count()
    prefixes = [os.path.join(ROOT, p.rstrip('/')) for p in args[2:]]
    todo = [s for s, _, _ in sources(build_dir) if not is_test(s)]
    if prefixes:
        todo = [s for s in todo if any(s == p or s.startswith(p + os.sep) for p in prefixes)]
    failed, times = 0, []
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for src, rc, text, seconds in pool.map(lambda s: tidy(s, build_dir), todo):
            if rc != 0 and text.strip():
                print(text.strip())
            failed += rc != 0
            times.append((seconds, src))
    for seconds, src in sorted(times, reverse=True)[:5]:
        print(f'  {seconds:6.1f} s  {os.path.relpath(src, ROOT)}')
    print(f'clang-tidy: {len(todo)} sources, {failed} with findings, {time.monotonic() - start:.0f} s wall, '
          f'{sum(t for t, _ in times):.0f} s summed over the sources')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
