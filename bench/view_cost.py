#!/usr/bin/python3
"""CPU that `quorvan view` spends per frame, with no page, one page and four
pages open in headless Chromium, against the frame period at 30 frames a
second. Reads the tool's own CPU time (every thread, /proc) over a window
of frames, so the browser's work is not counted.

    bench/view_cost.py --tool build/linux/bin/quorvan [--seconds 8]

The tool runs on the built-in simulated sensor, whose frame rendering runs in
the tool's process: the figure with no page is that floor plus the grab
loop; what each page adds is the server's cost of sending it its frames.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'view'))
from view_browser_test import browser  # noqa: E402  (same Chromium set-up as the test)

# The simulated sensor keeps its registers in the user's state file; what these
# runs change (speed, sleep) must not stay behind there.
os.environ.setdefault('QUORVAN_SIM_STATE', 'off')


def cpu_seconds(pid):
    """CPU time of every thread of the process, to the nanosecond (the
    scheduler's own count; /proc/PID/stat counts in 10 ms ticks)."""
    total = 0
    for task in os.listdir(f'/proc/{pid}/task'):
        try:
            with open(f'/proc/{pid}/task/{task}/schedstat') as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total / 1e9


def status(url):
    with urllib.request.urlopen(url + 'status.json', timeout=5) as r:
        return json.load(r)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', required=True)
    parser.add_argument('--seconds', type=float, default=8)
    parser.add_argument('--images', default='both', choices=['kn', 'h', 'both'])
    args = parser.parse_args()

    tool = subprocess.Popen([os.path.abspath(args.tool), '--scene', 'room', 'view', '--port', '0',
                             '--images', args.images], stdout=subprocess.PIPE, text=True)
    lines = []
    threading.Thread(target=lambda: [lines.append(l) for l in tool.stdout], daemon=True).start()
    url = None
    for _ in range(300):
        m = re.search(r'(http://127\.0\.0\.1:\d+/)', ''.join(lines))
        if m:
            url = m.group(1)
            break
        time.sleep(0.05)
    if not url:
        print('the tool printed no address')
        return 1
    origin = url.rstrip('/')
    urllib.request.urlopen(urllib.request.Request(url + 'api/set', data=b'speed=30', method='POST',
                                                  headers={'Origin': origin}), timeout=10).read()
    work = tempfile.mkdtemp(prefix='quorvan_view_bench_')
    driver = browser(os.path.join(work, 'profile'))
    results = []
    try:
        open_pages = 0
        for pages in (0, 1, 4):
            while open_pages < pages:
                if open_pages:
                    driver.switch_to.new_window('tab')
                driver.get(url)
                open_pages += 1
            time.sleep(2)  # pages connected, rates settled
            s0, c0 = status(url), cpu_seconds(tool.pid)
            time.sleep(args.seconds)
            s1, c1 = status(url), cpu_seconds(tool.pid)
            frames = s1['frames'] - s0['frames']
            cpu_ms = (c1 - c0) * 1000 / max(frames, 1)
            results.append((pages, s1['pages'], frames, cpu_ms, s1['skipped_for_pages'] - s0['skipped_for_pages']))
    finally:
        driver.quit()
        tool.terminate()
        tool.wait(10)
    period_ms = 1000 / 30
    base = results[0][3]
    print(f'quorvan view, {args.images} images, 30 frames/s (frame period {period_ms:.1f} ms), '
          f'{os.cpu_count()} CPUs; tool CPU per frame:')
    for pages, connected, frames, cpu_ms, skipped in results:
        extra = f', {(cpu_ms - base) / pages:.3f} ms per page' if pages else ''
        print(f'  {pages} page(s) ({connected} connected): {frames} frames, {cpu_ms:.3f} ms per frame = '
              f'{cpu_ms / period_ms * 100:.1f} % of the frame period{extra}; {skipped} frames skipped for pages')
    return 0


if __name__ == '__main__':
    sys.exit(main())
