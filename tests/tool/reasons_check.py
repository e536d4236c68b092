#!/usr/bin/env python3
"""The tool and the Python package explain each failure in the same words:
the table the built tool prints (quorvan sim reasons) against the package's
copy (python/quorvan/_reasons.py, loaded alone: no numpy, no library).

    reasons_check.py --tool build/x/bin/quorvan --package python/quorvan
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--tool', required=True)
    parser.add_argument('--package', required=True)
    options = parser.parse_args()
    env = dict(os.environ, QUORVAN_SIM_STATE='off')
    done = subprocess.run([options.tool, 'sim', 'reasons'], capture_output=True, text=True, env=env, timeout=60)
    if done.returncode != 0:
        print(f'quorvan sim reasons: exit {done.returncode}: {done.stderr}')
        return 1
    tool = [json.loads(line) for line in done.stdout.splitlines()]
    spec = importlib.util.spec_from_file_location('reasons', os.path.join(options.package, '_reasons.py'))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    python = [{'key': k, 'words': w, 'todo': t} for k, (w, t) in module.REASONS.items()]
    failed = 0
    if [r['key'] for r in tool] != [r['key'] for r in python]:
        print(f'the reasons differ: the tool has {[r["key"] for r in tool]}, Python {[r["key"] for r in python]}')
        failed += 1
    for t, p in zip(tool, python):
        if t != p:
            print(f'{t["key"]}: the tool says {t}, Python {p}')
            failed += 1
    print('PASS' if not failed else f'{failed} differences')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
