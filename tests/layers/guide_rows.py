#!/usr/bin/env python3
"""The developer's guide stays true about the tree: every top-level folder,
every room of the tool, every binding and every test folder has a row of its
own in docs/HACKING.md's table of layers (its first cell names the folder,
as `folder/`), and no row names a folder that is gone.

    guide_rows.py SOURCE_ROOT
"""
import os
import re
import subprocess
import sys

# Folders that hold only deeper folders, each of which needs its row.
SPLIT = {'tools': 'tools/quorvan', 'tests': 'tests', 'bindings': 'bindings'}
# Not the project's sources: build trees, caches, hidden folders.
IGNORED = {'build', '__pycache__', 'writer_bench.out'}


def tracked(root):
    """The folders that hold the project's files: those git tracks in a
    checkout (a demo's captures or a build tree are not the project's),
    else every folder."""
    try:
        files = subprocess.run(['git', '-C', root, 'ls-files'], capture_output=True, text=True, check=True,
                               timeout=30).stdout.splitlines()
    except (OSError, subprocess.SubprocessError):
        files = [os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names]
    folders = set()
    for f in files:
        parts = f.replace(os.sep, '/').split('/')[:-1]
        for i in range(1, len(parts) + 1):
            folders.add('/'.join(parts[:i]))
    return folders


def folders(root):
    """The folders the table must name."""
    present = tracked(root)
    wanted = []
    for top in sorted(f for f in present if '/' not in f):
        if top.startswith('.') or top in IGNORED:
            continue
        if top not in SPLIT:
            wanted.append(top + '/')
            continue
        parent = SPLIT[top]
        for sub in sorted(f for f in present if f.startswith(parent + '/') and f.count('/') == parent.count('/') + 1):
            name = sub.rsplit('/', 1)[1]
            if not name.startswith('.') and name not in IGNORED:
                wanted.append(sub + '/')
    return wanted


def rows(guide):
    """The folders named in the first cells of the table under "## Layers"."""
    section = guide.split('\n## Layers', 1)[1].split('\n## ', 1)[0]
    named = set()
    for line in section.splitlines():
        if line.startswith('| `'):
            named.update(re.findall(r'`([^`]+/)`', line.split('|')[1]))
    return named


def main():
    root = sys.argv[1]
    with open(os.path.join(root, 'docs', 'HACKING.md'), encoding='utf-8') as f:
        named = rows(f.read())
    wanted = folders(root)
    missing = [w for w in wanted if w not in named]
    gone = sorted(n for n in named if not os.path.isdir(os.path.join(root, n)))
    for m in missing:
        print(f'FAIL: docs/HACKING.md has no row for {m}')
    for g in gone:
        print(f'FAIL: docs/HACKING.md has a row for {g}, which is not in the tree')
    print(f'{len(wanted)} folders, {len(named)} named in the table')
    return 1 if missing or gone else 0


if __name__ == '__main__':
    sys.exit(main())
