#!/usr/bin/env python3
"""Runs the house's clang-tidy checks (.clang-tidy) over the project's own sources.

Every source of the libraries, programs, tools, benchmarks and fuzz targets, each with the
flags its target gives it (from a compilation database of a clang configuration, the same
one scripts/clang_check.py reads), with every finding an error. Test sources are left out:
they are most of the tree's compile time and the checks are about the code that ships.
A finding the code means (a check that cannot see why) is marked where it stands with
`// NOLINT(<check>): <why>`.

The whole tree costs some forty minutes of processor time, most of it the static analyser: the
test script runs the checks on the sources whose translation unit changed since the last commit
at which the whole tree passed (scripts/tidy_baseline names it): a source changed since, or one
including a header of the tree that changed since (its dependencies as the compiler lists them).
A change to .clang-tidy, to this script or to the compilation flags' source (a CMakeLists.txt or
cmake/) checks every source again, as does a baseline git does not know (a shallow clone). After
a whole run passes, the baseline moves to that commit.

usage: tidy_check.py <build-dir> [jobs] [--since-baseline] [path prefix]...
  path prefixes (relative to the tree) limit the run to the sources under them.
"""
import concurrent.futures
import os
import shlex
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


def changed_since(rev):
    """The tree's files changed between `rev` and the working tree, or None when git cannot say."""
    r = subprocess.run(['git', '-C', ROOT, 'diff', '--name-only', rev, '--'], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    if r.returncode != 0:
        return None
    out = {os.path.join(ROOT, f) for f in r.stdout.split()}
    r = subprocess.run(['git', '-C', ROOT, 'ls-files', '--others', '--exclude-standard'], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return out | {os.path.join(ROOT, f) for f in r.stdout.split()}


def dependencies(src, argv, directory):
    """The files a source's translation unit reads (the source and every header), as the compiler
    lists them."""
    cmd, i = [], 0
    while i < len(argv):
        a = argv[i]
        if a in ('-o', '-c', '-MF', '-MT', '-MQ'):
            i += 2
            continue
        if a not in ('-MD', '-MMD'):
            cmd.append(a)
        i += 1
    r = subprocess.run(cmd + ['-MM', '-MG', src], cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True)
    files = {os.path.realpath(src)}
    for word in shlex.split(r.stdout.replace('\\\n', ' ')):
        if not word.endswith(':'):
            files.add(os.path.realpath(os.path.join(directory, word)))
    return src, files, r.returncode == 0


def since_baseline(entries, jobs):
    """The sources to check: those whose translation unit changed since the baseline; every one
    when the checks, the script or the build's flags changed, or git cannot say."""
    with open(os.path.join(ROOT, 'scripts', 'tidy_baseline')) as f:
        baseline = f.read().split()[0]
    changed = changed_since(baseline)
    if changed is None:
        print(f'clang-tidy: the baseline {baseline} is not in this clone: every source is checked')
        return [s for s, _, _ in entries]
    everything = any(f.endswith(('/.clang-tidy', '/scripts/tidy_check.py', '/CMakeLists.txt')) or
                     os.path.relpath(f, ROOT).startswith('cmake' + os.sep) for f in changed)
    if everything:
        print('clang-tidy: the checks or the build\'s flags changed since the baseline: every source is checked')
        return [s for s, _, _ in entries]
    todo = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for src, files, ok in pool.map(lambda e: dependencies(*e), entries):
            if not ok or files & changed:
                todo.append(src)
    print(f'clang-tidy: {len(todo)} of {len(entries)} sources changed since the baseline {baseline[:12]}')
    return todo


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
    incremental = '--since-baseline' in args
    args = [a for a in args if a != '--since-baseline']
    build_dir = os.path.realpath(args[0])
    jobs = int(args[1]) if len(args) > 1 else os.cpu_count()
    prefixes = [os.path.join(ROOT, p.rstrip('/')) for p in args[2:]]
    entries = [e for e in sources(build_dir) if not is_test(e[0])]
    if prefixes:
        entries = [e for e in entries if any(e[0] == p or e[0].startswith(p + os.sep) for p in prefixes)]
    todo = since_baseline(entries, jobs) if incremental else [s for s, _, _ in entries]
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
