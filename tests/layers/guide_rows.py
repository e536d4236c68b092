#!/usr/bin/env python3
"""The developer's guide stays true about the tree: every top-level folder,
every room of the tool, every binding and every test folder has a row of its
own in docs/HACKING.md's table of layers (its first cell names the folder,
as `folder/`), and no row names a folder that is gone.

    guide_rows.py SOURCE_ROOT
"""
import os
import re
import sys

# Folders that hold only deeper folders, each of which needs its row.
SPLIT = {'tools': 'tools/quorvan', 'tests': 'tests', 'bindings': 'bindings'}
# Not the project's sources: build trees, caches, hidden folders.
IGNORED = {'build', '__pycache__', 'writer_bench.out'}


def folders(root):
    """The folders the table must name."""
    wanted = []
    for top in sorted(os.listdir(root)):
        if top.startswith('.') or top in IGNORED or not os.path.isdir(os.path.join(root, top)):
            continue
        if top not in SPLIT:
            wanted.append(top + '/')
            continue
        parent = SPLIT[top]
        for sub in sorted(os.listdir(os.path.join(root, parent))):
            if not sub.startswith('.') and sub not in IGNORED and os.path.isdir(os.path.join(root, parent, sub)):
                wanted.append(f'{parent}/{sub}/')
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
