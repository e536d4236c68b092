#!/usr/bin/env python3
"""Sensors on the network between the Windows build's quorvan.exe under Wine
and the Linux build's quorvan, over DDS on loopback:

  windows_publishes  quorvan.exe publishes two simulated sensors; the Linux
                     tool lists them and records each, and the recordings
                     replay as their sensors' (the ramp's, sample for sample)
  linux_publishes    the other way round: quorvan.exe lists and records what
                     the Linux tool publishes, and the Linux tool replays it
  zip_publishes      the SDK zip as cpack makes it, unpacked: quorvan.exe in
                     its simulated/ folder publishes with what the zip holds
                     alone, and the Linux tool records it

    network_cross.py --wine WINE --tool build/w/bin/quorvan.exe --simulated build/w/simulated \\
        --linux-tool build/linux/bin/quorvan [--cpack CPACK --cpack-config build/w/CPackConfig.cmake \\
        --arch x86|x64] SCENARIO...

Exits 77 (skipped) when the Linux tool is not built. quorvan.exe runs in a
folder of its own beside the simulated Quorvandll.dll and quorvan.dll and the
network and DDS libraries of build/w/simulated, as a user sets it up. Every
run takes a DDS domain (60..99, docs/HACKING.md) and serial numbers of its own
from its process id. The programs write to files, never to this script's
output: a wineserver that one of them starts would hold that open until the
last Wine program of the prefix ends.
"""
import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tool'))
from tool_checks import Failure, expect, ramp_k, read_png, run_scenarios  # noqa: E402

SKIPPED = 77
# The files of build/w/simulated beside quorvan.exe: the simulated sensors,
# the handle library that loads the network library, and DDS beside that.
SIMULATED_FILES = ('Quorvandll.dll', 'quorvan.dll', 'quorvan_net.dll', 'ddsc.dll')


class Runner:
    def __init__(self, options, work):
        self.options = options
        self.work = work
        base = (os.getpid() * 11) & 0xFFFF
        # Two sensors: the room and the ramp; B0..B1 apart from the tool's own scenarios' A0..A2.
        self.serials = [f'{0xB0 + i:02X}{(base + i) & 0xFFFF:04X}' for i in range(2)]
        self.ramp = self.serials[1]
        self.env = {k: v for k, v in os.environ.items() if not k.startswith('QUORVAN_SIM_')}
        self.env['QUORVAN_SIM_STATE'] = 'off'
        self.env['QUORVAN_SIM_SENSORS'] = ','.join(f'{s}:{scene}' for s, scene in zip(self.serials, ('room', 'ramp')))
        self.env['ROS_DOMAIN_ID'] = str(60 + os.getpid() % 40)
        self.env.setdefault('WINEDEBUG', '-all')
        self.logs = os.path.join(work, 'logs')
        os.makedirs(self.logs)
        self.count = 0
        self.background = []

    def place(self, folder, exe, files_from, names=SIMULATED_FILES):
        """quorvan.exe in a folder of its own beside the named files of files_from; its path there."""
        os.makedirs(folder, exist_ok=True)
        shutil.copy(exe, folder)
        for name in names:
            expect(os.path.isfile(os.path.join(files_from, name)), f'no {name} in {files_from}')
            shutil.copy(os.path.join(files_from, name), folder)
        return os.path.join(folder, os.path.basename(exe))

    def command(self, tool, args):
        return ([self.options.wine] if tool.endswith('.exe') else []) + [tool] + list(args)

    def files(self, name):
        self.count += 1
        stem = os.path.join(self.logs, f'{self.count:02d}-{name}')
        return open(stem + '.out', 'w+'), open(stem + '.err', 'w+')

    @staticmethod
    def text(f):
        f.seek(0)
        return f.read().replace('\r\n', '\n')

    def run(self, tool, *args, cwd=None, status=0):
        """Runs a tool to its end; its output."""
        out, err = self.files(os.path.basename(tool))
        with out, err:
            done = subprocess.run(self.command(tool, args), cwd=cwd or self.work, env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=60)
            stdout, stderr = self.text(out), self.text(err)
        side = 'windows' if tool.endswith('.exe') else 'linux'
        print(f'$ [{side}] {os.path.basename(tool)} {" ".join(args)}\n{stdout}{stderr}--- exit {done.returncode}',
              flush=True)
        expect(done.returncode == status, f'[{side}] {" ".join(args)}: exit {done.returncode}, want {status}')
        return stdout

    def publish(self, tool, cwd=None):
        """`quorvan --sensor all publish` of both sensors in the background, until stop()."""
        out, err = self.files('publish')
        p = subprocess.Popen(self.command(tool, ('--sensor', 'all', 'publish', '-t', '120')), cwd=cwd or self.work,
                             env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.background.append((p, out, err))
        return p

    def stop(self, p):
        """Ends a publisher: Ctrl-C on Linux; under Wine, which has no signals, a kill. Its output."""
        for q, out, err in self.background:
            if q is p:
                break
        if p.poll() is None:
            p.send_signal(signal.SIGINT if p.args[0] == self.options.linux_tool else signal.SIGKILL)
        p.wait(timeout=30)
        text = self.text(out) + self.text(err)
        print(f'$ publish ...\n{text}--- exit {p.returncode}', flush=True)
        return text

    def listed(self, tool, cwd=None):
        """`list --network --json` until it shows both sensors with their topics."""
        found = []
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            found = json.loads(self.run(tool, 'list', '--network', '--json', cwd=cwd))
            mine = {s['serial_number']: s for s in found if s['serial_number'] in self.serials}
            if len(mine) == len(self.serials):
                for serial, s in mine.items():
                    base = f'/quorvan/{serial}/'
                    for topic in ('depth/image_raw', 'intensity/image_raw', 'depth/camera_info', 'raw', 'state'):
                        expect(base + topic in s['topics'], f'{serial}: no {topic} in {s["topics"]}')
                return
            for p, out, err in self.background:
                expect(p.poll() is None, f'the publisher ended (exit {p.returncode}) before it was listed: '
                                         f'{self.text(out)}{self.text(err)}')
            time.sleep(0.5)
        raise Failure(f'list --network never showed {self.serials}: {found}')

    def record(self, tool, cwd, frames):
        """One recording of each sensor over the network in cwd; their paths by serial."""
        args = []
        for serial in self.serials:
            args += ['--network', serial]
        self.run(tool, *args, 'record', '-o', 'rig.qvr', '-n', str(frames), cwd=cwd)
        # Several sensors' recordings take their serials into their names.
        paths = {s: os.path.join(cwd, f'rig-{s}.qvr' if len(self.serials) > 1 else 'rig.qvr') for s in self.serials}
        for serial, path in paths.items():
            expect(os.path.isfile(path), f'no recording of {serial}: {sorted(os.listdir(cwd))}')
        return paths

    def replayed(self, paths, frames):
        """Each recording replays on Linux as its own sensor's, with its frames; the ramp's holds the ramp."""
        linux = self.options.linux_tool
        for serial, path in paths.items():
            info = json.loads(self.run(linux, '--replay', path, 'info', '--json'))
            expect(info['serial_number'] == serial, f'{path} replays as {info["serial_number"]}')
            conv = os.path.join(self.work, f'conv-{serial}')
            self.run(linux, 'convert', path, '-o', conv, '--format', 'csv')
            with open(os.path.join(conv, 'frames.csv')) as f:
                rows = f.read().splitlines()[1:]
            expect(len(rows) == frames, f'{path}: {len(rows)} frames, want {frames}')
        out = os.path.join(self.work, 'ramp')
        self.run(linux, '--replay', paths[self.ramp], 'capture', '-n', '1', '-k', 'k', '--write', 'samples', '-o', out)
        samples = glob.glob(os.path.join(out, 'k_*_raw16.png'))
        expect(len(samples) == 1, f'the capture of the ramp\'s recording wrote {sorted(os.listdir(out))}')
        _, _, _, _, rows = read_png(samples[0])
        expect(all(rows[y][x] == ramp_k(y, x) for y in range(120) for x in range(160)),
               'the ramp sensor\'s recording over the network is not its ramp')

    def close(self):
        for p, out, err in self.background:
            if p.poll() is None:
                p.kill()
                p.wait()
            out.close()
            err.close()
        self.background = []


def check_windows_publishes(r):
    exe = r.place(os.path.join(r.work, 'windows'), r.options.tool, r.options.simulated)
    p = r.publish(exe, cwd=os.path.dirname(exe))
    r.listed(r.options.linux_tool)
    paths = r.record(r.options.linux_tool, r.work, 10)
    out = r.stop(p)
    expect('publishing over DDS on loopback only' in out, f'the Windows publisher said: {out!r}')
    r.replayed(paths, 10)


def check_linux_publishes(r):
    folder = os.path.join(r.work, 'windows')
    exe = r.place(folder, r.options.tool, r.options.simulated)
    p = r.publish(r.options.linux_tool)
    r.listed(exe, cwd=folder)
    paths = r.record(exe, folder, 10)
    r.stop(p)
    r.replayed(paths, 10)


def check_zip_publishes(r):
    o = r.options
    expect(o.cpack and o.cpack_config and o.arch, 'zip_publishes needs --cpack, --cpack-config and --arch')
    made = os.path.join(r.work, 'package')
    r.run(o.cpack, '-G', 'ZIP', '--config', o.cpack_config, '-B', made)
    zips = glob.glob(os.path.join(made, '*.zip'))
    expect(len(zips) == 1, f'cpack made {zips}')
    unpacked = os.path.join(r.work, 'unpacked')
    with zipfile.ZipFile(zips[0]) as z:
        z.extractall(unpacked)
    top = os.path.join(unpacked, os.path.basename(zips[0])[:-len('.zip')], o.arch)
    simulated = os.path.join(top, 'simulated')
    # quorvan.exe beside the zip's simulated-sensor DLLs, and nothing of the build's.
    shutil.copy(os.path.join(top, 'bin', 'quorvan.exe'), simulated)
    for name in SIMULATED_FILES:
        expect(os.path.isfile(os.path.join(simulated, name)), f'the zip has no {o.arch}/simulated/{name}')
    p = r.publish(os.path.join(simulated, 'quorvan.exe'), cwd=simulated)
    r.listed(o.linux_tool)
    r.serials = [r.ramp]
    paths = r.record(o.linux_tool, r.work, 3)
    r.stop(p)
    r.replayed(paths, 3)


def ending_publishers(check):
    # A publisher that outlives a failed check would hold its folder, which is removed next.
    def run(r):
        try:
            check(r)
        finally:
            r.close()
    return run


SCENARIOS = {name: ending_publishers(check) for name, check in (
    ('windows_publishes', check_windows_publishes), ('linux_publishes', check_linux_publishes),
    ('zip_publishes', check_zip_publishes))}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--wine', required=True, help='the Wine of the build\'s bitness')
    parser.add_argument('--tool', required=True, help='the Windows build\'s quorvan.exe')
    parser.add_argument('--simulated', required=True, help='the Windows build\'s simulated/ folder')
    parser.add_argument('--linux-tool', required=True, help='the Linux build\'s quorvan')
    parser.add_argument('--cpack', help='cpack, for zip_publishes')
    parser.add_argument('--cpack-config', help='the Windows build\'s CPackConfig.cmake, for zip_publishes')
    parser.add_argument('--arch', choices=('x86', 'x64'), help='the zip\'s folder of the build\'s bitness')
    parser.add_argument('scenario', nargs='+', choices=sorted(SCENARIOS) + ['all'])
    options = parser.parse_args()
    if not os.access(options.linux_tool, os.X_OK):
        print(f'SKIPPED: no Linux build of the tool at {options.linux_tool} (build the linux preset first)')
        return SKIPPED
    options.tool = os.path.abspath(options.tool)
    options.linux_tool = os.path.abspath(options.linux_tool)
    names = sorted(SCENARIOS) if options.scenario == ['all'] else options.scenario
    return run_scenarios(SCENARIOS, names, lambda work: Runner(options, work), 'quorvan_netwine_')


if __name__ == '__main__':
    sys.exit(main())
