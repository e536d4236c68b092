#!/usr/bin/env python3
"""A soak of the tool: many frames of a looped recording on a fast replay
(each frame as soon as the one before was read) through capture, record and
the viewer, one process each, with the process's memory (VmRSS) and open
files (/proc/PID/fd) sampled along the way. Both must stay flat once the run
is under way: a leak of a frame buffer, a file or a socket a frame shows at
once over thousands of frames.

    soak.py --tool build/linux/bin/quorvan --seconds 6          (the test)
    soak.py --tool build/linux/bin/quorvan --frames 100000      (scripts/soak.sh)

The test's runs are sized by time, not by frames: a fast machine reads
thousands of frames a second and a slow one a few hundred, and a run of a
fixed count would be too short to judge on the one or take minutes on the
other. --frames runs each command for that many frames instead, for a long
soak by hand.

Linux only (it reads /proc). Prints one line of figures a command, and fails
when the memory grows by more than --rss-mb or the open files spread by
more than --fds once it has settled (--settle: the first half of the samples
by default).
"""
import argparse
import base64
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


class Failure(Exception):
    pass


def environment():
    env = {k: v for k, v in os.environ.items() if not k.startswith('QUORVAN_SIM_')}
    env['QUORVAN_SIM_STATE'] = 'off'  # a sensor of its own, nothing kept
    return env


def sample(pid):
    """(VmRSS in kB, open files) of a running process, or None once it is gone."""
    try:
        with open(f'/proc/{pid}/status') as f:
            rss = int(re.search(r'^VmRSS:\s+(\d+) kB', f.read(), re.M).group(1))
        return rss, len(os.listdir(f'/proc/{pid}/fd'))
    except (FileNotFoundError, ProcessLookupError, AttributeError):
        return None


class Samples:
    def __init__(self):
        self.points = []  # (seconds, rss kB, fds)
        self.start = time.monotonic()

    def take(self, pid):
        s = sample(pid)
        if s:
            self.points.append((time.monotonic() - self.start, s[0], s[1]))

    def figures(self, settle):
        """Once the run has settled (the first `settle` of its samples: the
        queue filled, the threads' heaps grown): the memory then, its growth
        to the highest later sample, and the spread of open files."""
        if len(self.points) < 10:
            raise Failure(f'only {len(self.points)} samples: the run was too short to judge')
        later = self.points[int(len(self.points) * settle):]
        base = later[0][1]
        return dict(samples=len(self.points), rss_start_mb=base / 1024,
                    rss_growth_mb=(max(p[1] for p in later) - base) / 1024,
                    rss_end_mb=self.points[-1][1] / 1024,
                    fds_min=min(p[2] for p in later), fds_max=max(p[2] for p in later))


def run_sampled(command, cwd, every, on_sample=None, timeout=1800, interrupt_after=None):
    """Runs `command`, sampling it every `every` seconds until it ends; with
    `interrupt_after`, stops it with Ctrl-C (SIGINT) once that many seconds
    have passed, as a user would."""
    process = subprocess.Popen(command, cwd=cwd, env=environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    samples = Samples()
    start = time.monotonic()
    end = start + timeout
    interrupted = False
    while process.poll() is None:
        samples.take(process.pid)
        if on_sample:
            on_sample()
        now = time.monotonic()
        if interrupt_after is not None and not interrupted and now - start >= interrupt_after:
            process.send_signal(signal.SIGINT)
            interrupted = True
        if now > end:
            process.kill()
            process.communicate()
            raise Failure(f'{" ".join(command)} did not end within {timeout} s')
        time.sleep(every)
    out, err = process.communicate()
    return process.returncode, out, err, samples


def soak_capture(tool, work, frames, seconds, every):
    folder = os.path.join(work, 'capture')

    def clear():
        # The pictures and samples of 100,000 frames would fill a disk; the
        # process's own files are what is measured.
        for path in glob.glob(os.path.join(folder, '*.png')):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
    # Sized by time: as many frames as capture takes (its limit is far past
    # what any machine reads in the time), then Ctrl-C, which writes what
    # was queued, the records and the summary.
    code, out, err, samples = run_sampled(
        [tool, '--replay', 'soak.qvr', '--replay-pace', 'fast', '--replay-loop', 'capture', '-n',
         str(frames or 1000000), '-o', folder, '--write', 'samples', '--queue-memory', '16', '--quiet'], work, every,
        clear, interrupt_after=seconds if not frames else None)
    # Writers slower than a fast replay drop frames on a full queue: exit 1
    # then, and nothing else; 130 when Ctrl-C ended the run.
    if code not in (0, 1, 130) or (code == 1 and 'the writers fell behind' not in err):
        raise Failure(f'capture: exit {code}: {err}')
    with open(os.path.join(folder, 'capture.json')) as f:
        counts = json.load(f)['frames']
    if frames and counts['grabbed'] != frames:
        raise Failure(f'capture: grabbed {counts["grabbed"]} of {frames} frames')
    if counts['complete'] != (counts['written'] + counts['not_written_queue_full'] +
                              counts['not_written_write_failed']):
        raise Failure(f'capture: the counts do not add up: {counts}')
    return samples, (f'{counts["grabbed"]} frames: {counts["written"]} written, '
                     f'{counts["not_written_queue_full"]} dropped on a full queue')


def soak_record(tool, work, frames, seconds, every):
    # Into /dev/null: the writer's memory and files are what is measured, not
    # the disk. A small queue, full early, so that its growth is over before
    # the run is judged (as for capture).
    limit = ['-n', str(frames)] if frames else ['-t', str(max(1, round(seconds)))]
    code, out, err, samples = run_sampled(
        [tool, '--replay', 'soak.qvr', '--replay-pace', 'fast', '--replay-loop', 'record', '-o', os.devnull,
         '--overwrite', '--queue-memory', '16'] + limit, work, every)
    if code != 0:
        raise Failure(f'record: exit {code}: {err}')
    m = re.search(r'recorded (\d+) ', out)
    dropped = re.search(r'not recorded, .*: (\d+)', out)
    return samples, f'{m.group(1) if m else "?"} recorded, {dropped.group(1) if dropped else 0} dropped on a full queue'


def http_get(port, target):
    with socket.create_connection(('127.0.0.1', port), timeout=10) as s:
        s.sendall(f'GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n'.encode())
        data = b''
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.partition(b'\r\n\r\n')[2]


def open_page(port):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f'GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n'
               f'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n'
               'Sec-WebSocket-Version: 13\r\n\r\n').encode())
    return s


def soak_view(tool, work, frames, seconds, every):
    process = subprocess.Popen([tool, '--replay', 'soak.qvr', '--replay-pace', 'fast', '--replay-loop', 'view',
                                '--port', '0'], cwd=work, env=environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    lines = []
    threading.Thread(target=lambda: lines.extend(process.stdout), daemon=True).start()
    port = None
    end = time.monotonic() + 20
    while port is None and time.monotonic() < end and process.poll() is None:
        for line in list(lines):
            m = re.search(r'http://127\.0\.0\.1:(\d+)/', line)
            if m:
                port = int(m.group(1))
        time.sleep(0.05)
    if port is None:
        process.kill()
        raise Failure('view printed no address: ' + ''.join(lines))

    # One page that reads everything, all along.
    page = open_page(port)
    received = [0]
    stop = threading.Event()

    def read():
        page.settimeout(1)
        while not stop.is_set():
            try:
                chunk = page.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            received[0] += len(chunk)
    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    samples = Samples()
    grabbed = 0
    visits = 0
    start = time.monotonic()
    deadline = start + 1800
    try:
        while (grabbed < frames) if frames else (time.monotonic() - start < seconds):
            if process.poll() is not None:
                raise Failure(f'view ended: exit {process.returncode}: ' + ''.join(lines))
            if time.monotonic() > deadline:
                raise Failure(f'view grabbed {grabbed} frames and had not ended in 1800 s')
            samples.take(process.pid)
            grabbed = json.loads(http_get(port, '/status.json'))['frames']
            # A page that comes and goes, as a user reloading it: its socket must go too.
            visits += 1
            other = open_page(port)
            other.recv(4096)
            other.close()
            time.sleep(every)
    finally:
        stop.set()
        process.send_signal(signal.SIGINT)
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()
        reader.join(5)
        page.close()
    if process.returncode != 0:
        raise Failure(f'view: exit {process.returncode} on Ctrl-C: ' + ''.join(lines))
    return samples, f'{grabbed} grabbed, {received[0] // 1048576} MiB to the page, {visits} pages came and went'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', required=True)
    parser.add_argument('--seconds', type=float, default=6, help='seconds each command runs')
    parser.add_argument('--frames', type=int, default=0,
                        help='frames each command runs instead (a long soak by hand)')
    parser.add_argument('--rss-mb', type=float, default=24, help='allowed growth of the memory')
    parser.add_argument('--fds', type=int, default=16, help='allowed spread of the open files')
    parser.add_argument('--every', type=float, default=0.1, help='seconds between samples')
    parser.add_argument('--settle', type=float, default=0.5, help='part of the run before it is judged')
    parser.add_argument('--only', choices=['capture', 'record', 'view'], action='append')
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    work = tempfile.mkdtemp(prefix='quorvan-soak-')
    failures = []
    try:
        # The recording replayed: 40 frames of the room, on the virtual clock (made at once).
        env = environment()
        env['QUORVAN_SIM_CLOCK'] = 'virtual'
        subprocess.run([tool, 'record', '-o', 'soak.qvr', '-n', '40'], cwd=work, env=env, check=True,
                       capture_output=True)
        for name, soak in (('capture', soak_capture), ('record', soak_record), ('view', soak_view)):
            if args.only and name not in args.only:
                continue
            start = time.monotonic()
            try:
                samples, what = soak(tool, work, args.frames, args.seconds, args.every)
                f = samples.figures(args.settle)
            except Failure as e:
                failures.append(f'{name}: {e}')
                continue
            print(f'{name}: {time.monotonic() - start:.0f} s ({what}); memory '
                  f'{f["rss_start_mb"]:.1f} MiB after {args.settle:.0%} of the run, +{f["rss_growth_mb"]:.1f} MiB at most later, '
                  f'{f["rss_end_mb"]:.1f} MiB at the end; open files {f["fds_min"]} to {f["fds_max"]} '
                  f'({f["samples"]} samples)')
            sys.stdout.flush()
            if f['rss_growth_mb'] > args.rss_mb:
                failures.append(f'{name}: the memory grew by {f["rss_growth_mb"]:.1f} MiB (at most {args.rss_mb})')
            if f['fds_max'] - f['fds_min'] > args.fds:
                failures.append(f'{name}: open files from {f["fds_min"]} to {f["fds_max"]} (at most {args.fds} apart)')
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print('FAIL: ' + f)
    print('PASS' if not failures else f'{len(failures)} failures')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
