#!/usr/bin/env python3
"""Runs the built quorvan tool on both sides of sensors on the network:
`quorvan publish` of simulated sensors in one process, and in others
`list --network`, `--network SERIAL` with record and capture, and the refusals.

    network_checks.py --tool build/x/bin/quorvan SCENARIO

Every run takes a DDS domain and serial numbers of its own (from its process
id), so that runs side by side on one machine never see each other's sensors;
DDS talks on loopback alone, as the tool does unless told otherwise.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Failure, expect, ramp_k, read_png, run_scenarios  # noqa: E402


class Runner:
    def __init__(self, options, work):
        self.tool = options.tool
        self.work = work
        base = (os.getpid() * 7) & 0xFFFF
        # Three sensors: the room, the ramp, the bars.
        self.serials = [f'{0xA0 + i:02X}{(base + i) & 0xFFFF:04X}' for i in range(3)]
        self.env = {k: v for k, v in os.environ.items() if not k.startswith('QUORVAN_SIM_')}
        self.env['QUORVAN_SIM_STATE'] = 'off'
        self.env['QUORVAN_SIM_SENSORS'] = ','.join(f'{s}:{scene}' for s, scene in
                                                   zip(self.serials, ('room', 'ramp', 'bars')))
        self.env['ROS_DOMAIN_ID'] = str(1 + os.getpid() % 59)
        self.publishers = []

    def run(self, *args, status=0, env=None):
        done = subprocess.run([self.tool] + list(args), cwd=self.work, env=dict(self.env, **(env or {})),
                              capture_output=True, text=True, timeout=60)
        print(f'$ quorvan {" ".join(args)}\n{done.stdout}{done.stderr}--- exit {done.returncode}')
        expect(done.returncode == status, f'{" ".join(args)}: exit {done.returncode}, want {status}')
        return done

    def publish(self, *args):
        """Starts `quorvan ... publish` in the background; waits until list --network shows its sensors."""
        p = subprocess.Popen([self.tool] + list(args), cwd=self.work, env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.publishers.append(p)
        return p

    def stop(self, p):
        """Stops a publisher as Ctrl-C does; its output and exit status."""
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        print(f'$ publish ...\n{out}{err}--- exit {p.returncode}')
        return out, err, p.returncode

    def listed(self, want):
        """`list --network --json` until it shows every serial of want (discovery takes a moment)."""
        for _ in range(20):
            found = json.loads(self.run('list', '--network', '--json').stdout)
            if set(want) <= {s['serial_number'] for s in found}:
                return found
            time.sleep(0.25)
        raise Failure(f'list --network never showed {want}: {found}')

    def close(self):
        for p in self.publishers:
            if p.poll() is None:
                p.kill()
                p.communicate()


def check_publish_list(r):
    p = r.publish('--sensor', 'all', 'publish', '-t', '40')
    found = r.listed(r.serials)
    for s in found:
        if s['serial_number'] not in r.serials:
            continue
        base = f'/quorvan/{s["serial_number"]}/'
        for topic in ('depth/image_raw', 'intensity/image_raw', 'depth/camera_info', 'raw', 'state'):
            expect(base + topic in s['topics'], f'{s["serial_number"]}: no {topic} in {s["topics"]}')
        expect(base + 'depth/points' not in s['topics'], 'points published without a calibration or --points')
        expect(s['host'], 'no host named')
    text = r.run('list', '--network').stdout
    for serial in r.serials:
        expect(re.search(rf'^{serial}  \S+ +/quorvan/{serial}/', text, re.M), f'list --network: {text!r}')
    out, err, status = r.stop(p)
    expect(status == 130, f'publish stopped by Ctrl-C: exit {status}')
    for serial in r.serials:
        expect(re.search(rf'^sensor {serial}: \d+ frames published$', out, re.M), f'publish summary: {out!r}')
        expect(f'sensor {serial}: /quorvan/{serial}/{{depth/image_raw' in out, f'publish names no topics: {out!r}')
    # Nobody left: the list says so.
    expect('no sensor published on loopback' in r.run('list', '--network').stdout, 'a publisher outlived its stop')


def check_record(r):
    # Three recordings over the network, one per sensor, each of its own
    # sensor: they replay as recordings made here do.
    p = r.publish('--sensor', 'all', 'publish', '-t', '40', '--reliable')
    r.listed(r.serials)
    r.run('--network', r.serials[0], '--network', r.serials[1].lower(), '--network', r.serials[2], 'record', '-o',
          'rig.qvr', '-n', '12')
    for serial in r.serials:
        path = os.path.join(r.work, f'rig-{serial}.qvr')
        expect(os.path.isfile(path), f'no recording of {serial}: {os.listdir(r.work)}')
        info = json.loads(r.run('--replay', path, 'info', '--json').stdout)
        expect(info['serial_number'] == serial, f'{path} replays as {info["serial_number"]}')
    # The ramp's recording holds the ramp, sample for sample.
    r.run('--replay', os.path.join(r.work, f'rig-{r.serials[1]}.qvr'), 'capture', '-n', '2', '-k', 'k', '--write',
          'samples', '-o', 'ramp')
    _, _, _, _, rows = read_png(os.path.join(r.work, 'ramp', 'k_0001_raw16.png'))
    expect(all(rows[y][x] == ramp_k(y, x) for y in range(120) for x in range(160)),
           'the ramp sensor\'s recording over the network is not its ramp')
    r.stop(p)


def check_capture(r):
    # One sensor by serial: its pictures are its own, and the summary names it.
    p = r.publish('--sensor', r.serials[1], 'publish', '-t', '40')
    r.listed(r.serials[1:2])
    r.run('--network', r.serials[1], 'capture', '-n', '3', '-k', 'k', '--write', 'samples', '-o', 'one')
    summary = json.load(open(os.path.join(r.work, 'one', 'capture.json')))
    expect(summary['serial_number'] == r.serials[1], f'capture.json serial {summary["serial_number"]}')
    expect(summary['frames']['complete'] == 3, f'capture over the network: {summary["frames"]}')
    _, _, _, _, rows = read_png(os.path.join(r.work, 'one', 'k_0002_raw16.png'))
    expect(all(rows[y][x] == ramp_k(y, x) for y in range(120) for x in range(160)),
           'the capture over the network is not the ramp sensor\'s')
    r.stop(p)


def check_refused(r):
    # Nothing to take, a serial that is none, settings on a sensor that reads
    # only, and publishing sensors that are not this machine's: each said
    # before anything is opened.
    done = r.run('--network', 'all', 'record', '-o', 'x.qvr', '-n', '1', status=1)
    expect('no sensor is published on the network (loopback)' in done.stderr, f'nobody publishing: {done.stderr!r}')
    expect(not os.path.exists(os.path.join(r.work, 'x.qvr')), 'a recording of nothing')
    done = r.run('--network', '12345G', 'info', status=2)
    expect('no serial number' in done.stderr, f'bad serial: {done.stderr!r}')
    done = r.run('--network', r.serials[0], 'capture', '-n', '1', '-o', 'none', status=1)
    expect('no sensor with serial ' + r.serials[0] + ' on the network' in done.stderr, f'absent: {done.stderr!r}')
    for args in (('set', 'speed', '30'), ('defaults',), ('reg', 'write', '0x51', '0x10', '1'),
                 ('record', '-o', 'y.qvr', '--change', '1:speed=30')):
        done = r.run('--network', r.serials[0], *args, status=2)
        expect('read only from here' in done.stderr, f'{args}: {done.stderr!r}')
    done = r.run('--network', 'all', 'publish', status=2)
    expect('publish publishes the sensors of this machine' in done.stderr, f'relay: {done.stderr!r}')
    done = r.run('--sensor', 'all', '--network', r.serials[0], 'info', status=2)
    expect('exclude each other' in done.stderr, f'--sensor with --network: {done.stderr!r}')


def check_replay(r):
    # A recording published: its frames reach a subscriber as they were recorded.
    r.run('--sensor', r.serials[1], 'record', '-o', 'src.qvr', '-n', '40')
    p = r.publish('--replay', 'src.qvr', '--replay-loop', 'publish', '-t', '40')
    r.listed(r.serials[1:2])
    r.run('--network', r.serials[1], 'capture', '-n', '2', '-k', 'k', '--write', 'samples', '-o', 'back')
    _, _, _, _, rows = read_png(os.path.join(r.work, 'back', 'k_0001_raw16.png'))
    expect(all(rows[y][x] == ramp_k(y, x) for y in range(120) for x in range(160)), 'the replay published is not it')
    r.stop(p)


def check_ride_through(r):
    # The ramp sensor unplugged for a second while it is published: its
    # publisher waits for it and says so, and a recording over the network
    # rides through the gap, with frames after it.
    # The window counts from the publisher's open; a look at the list before
    # the recording takes 3 s of it, and the recording goes on long after the
    # window, so that it holds the gap even when the looks took twice that.
    p = r.publish('--sensor', 'all', '--fault', 'sensor1:absent@7-8', 'publish', '-t', '40')
    r.listed(r.serials)
    r.run('--network', r.serials[1], 'record', '-t', '12', '-o', 'ride.qvr')
    r.run('convert', 'ride.qvr', '-o', os.path.join(r.work, 'conv'), '--format', 'csv')
    with open(os.path.join(r.work, 'conv', 'frames.csv')) as f:
        arrivals = [float(line.split(',')[4]) for line in f.read().splitlines()[1:]]
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    expect(gaps and max(gaps) > 0.5 and gaps.index(max(gaps)) < len(gaps) - 5,
           f'the recording over the network shows no gap with frames after it: {arrivals}')
    out, _, _ = r.stop(p)
    expect(re.search(rf'^sensor {r.serials[1]}: \d+ frames published', out, re.M), f'publish: {out!r}')


SCENARIOS = {'publish_list': check_publish_list, 'record': check_record, 'capture': check_capture,
             'refused': check_refused, 'replay': check_replay, 'ride_through': check_ride_through}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--tool', required=True, help='the built quorvan')
    parser.add_argument('scenario', nargs='+', choices=sorted(SCENARIOS) + ['all'])
    options = parser.parse_args()
    options.tool = os.path.abspath(options.tool)
    names = sorted(SCENARIOS) if options.scenario == ['all'] else options.scenario
    runners = []

    def make(work):
        runners.append(Runner(options, work))
        return runners[-1]

    try:
        return run_scenarios(SCENARIOS, names, make, 'quorvan_network_')
    finally:
        for runner in runners:
            runner.close()


if __name__ == '__main__':
    sys.exit(main())
