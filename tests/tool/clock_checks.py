#!/usr/bin/env python3
"""Frame arrival times stay on a monotonic clock when the wall clock is
stepped back during a run: the built tool captures on the real clock under
libfaketime, whose wall clock jumps ten years back partway through (its
monotonic clock left alone), and frames.csv must show arrivals that never go
back, gaps of the sensor's frame period, and the wall clock as it was told.

    clock_checks.py --tool build/linux/bin/quorvan [--faketime LIB]
"""
import argparse
import csv
import glob
import os
import subprocess
import sys
import tempfile
import threading
import time


def find_faketime():
    for pattern in ('/usr/lib/*/faketime/libfaketimeMT.so.1', '/usr/lib/faketime/libfaketimeMT.so.1'):
        found = glob.glob(pattern)
        if found:
            return found[0]
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', required=True)
    parser.add_argument('--faketime', default=None)
    args = parser.parse_args()
    lib = args.faketime or find_faketime()
    if not lib:
        print('FAIL: libfaketime not found (scripts/install-deps.sh linux installs it)')
        return 1
    work = tempfile.mkdtemp(prefix='quorvan_clock_')
    stamp = os.path.join(work, 'now')
    with open(stamp, 'w') as f:
        f.write('@2030-06-01 12:00:00\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith('QUORVAN_SIM_')}
    env.update(QUORVAN_SIM_STATE='off', LD_PRELOAD=lib, FAKETIME_TIMESTAMP_FILE=stamp, FAKETIME_NO_CACHE='1',
               DONT_FAKE_MONOTONIC='1')
    out = os.path.join(work, 'out')
    started = time.monotonic()
    process = subprocess.Popen([args.tool, 'capture', '-n', '30', '-o', out, '--write', 'samples', '-q'], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def step_back():
        # Once the first frame is written: the wall clock goes ten years back.
        end = time.monotonic() + 20
        while time.monotonic() < end and not os.path.exists(os.path.join(out, 'k_0003_raw16.png')):
            time.sleep(0.01)
        with open(stamp + '.new', 'w') as f:
            f.write('@2020-06-01 12:00:00\n')
        os.replace(stamp + '.new', stamp)
    stepper = threading.Thread(target=step_back)
    stepper.start()
    try:
        _, err = process.communicate(timeout=60)
    finally:
        stepper.join()
    ran = time.monotonic() - started
    failures = []
    if process.returncode != 0:
        failures.append(f'capture: exit {process.returncode}: {err}')
    else:
        with open(os.path.join(out, 'frames.csv')) as f:
            rows = list(csv.DictReader(f))
        arrivals = [float(r['arrival_s']) for r in rows]
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        years = [r['wall_clock'][:4] for r in rows]
        print(f'{len(rows)} frames, arrivals {arrivals[0]:.3f} to {arrivals[-1]:.3f} s, wall clock years {years}')
        if '2030' not in years or '2020' not in years:
            failures.append(f'the wall clock was not stepped back during the run: {years}')
        if any(g <= 0 for g in gaps):
            failures.append(f'an arrival went back or stood still when the wall clock was stepped: {gaps}')
        # The sensor's 20 frames a second: the run spans at least its
        # frames' periods (more where a busy machine let the driver replace
        # a frame unread) and at most the time the process ran.
        span = arrivals[-1] - arrivals[0]
        if not 0.9 * 0.05 * (len(arrivals) - 1) <= span <= ran:
            failures.append(f'the arrivals span {span:.3f} s for {len(arrivals)} frames at 20 a second in a run of '
                            f'{ran:.3f} s: {[round(g, 4) for g in gaps]}')
    for f in failures:
        print('FAIL: ' + f)
    print('PASS' if not failures else f'{len(failures)} failures')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
