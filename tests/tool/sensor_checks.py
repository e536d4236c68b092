#!/usr/bin/env python3
"""Runs the built quorvan tool on several simulated sensors (QUORVAN_SIM_SENSORS)
and checks `quorvan list` and --sensor: which sensor each command drives, and
what the tool says when the sensor named is not there.

    sensor_checks.py --tool build/x/bin/quorvan SCENARIO
    sensor_checks.py --tool build/w/bin/quorvan.exe --wine wine --dll build/w/simulated/Quorvandll.dll \
        --handle-dll build/w/simulated/quorvan.dll SCENARIO

The simulator's sensors: index 0 serial 1A2B3C (room scene), 1 2B3C4D (ramp),
2 3C4D5E (bars), so a frame taken from the wrong sensor shows the wrong scene.

Under Wine quorvan.exe runs in a folder of its own beside the simulated
Quorvandll.dll and the simulated quorvan.dll, which --sensor and `list` load.
Each of those DLLs holds a simulated machine of its own, and with
QUORVAN_SIM_STATE=off nothing is shared between them or between runs, so the
scenarios that need that sharing are skipped there (WINE_SKIPS).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Failure, expect, read_png, ramp_k, run_scenarios  # noqa: E402

SERIALS = ['1A2B3C', '2B3C4D', '3C4D5E']


WINE_SKIPS = {
    'set': 'a setting is remembered between runs only through a shared state file (QUORVAN_SIM_STATE=off)',
    'settings': 'modes are remembered between runs only through a shared state file (QUORVAN_SIM_STATE=off)',
    'in_use': 'simulated sensors of their own (QUORVAN_SIM_STATE=off) take no lock across processes',
}


class Runner:
    def __init__(self, options, work):
        self.options = options
        self.wine = options.wine
        self.work = work
        self.env = {k: v for k, v in os.environ.items() if not k.startswith('QUORVAN_SIM_')}
        self.env['QUORVAN_SIM_CLOCK'] = 'virtual'
        self.env['QUORVAN_SIM_SENSORS'] = '3'
        if self.wine:
            # The folder of the program is searched first for Quorvandll.dll,
            # and quorvan.exe loads quorvan.dll from there alone.
            self.tool = self.place(work, options.tool, options.dll, options.handle_dll)
            self.env['QUORVAN_SIM_STATE'] = 'off'
            self.env.setdefault('WINEDEBUG', '-all')
        else:
            self.tool = options.tool
            os.makedirs(os.path.join(work, 'state'))
            self.env['QUORVAN_SIM_STATE'] = os.path.join(work, 'state', 'sim.state')

    @staticmethod
    def place(folder, tool, *files):
        """Copies the tool and the files into folder; the tool's path there."""
        os.makedirs(folder, exist_ok=True)
        for f in (tool,) + files:
            shutil.copy(f, folder)
        return os.path.join(folder, os.path.basename(tool))

    def run(self, *args, status=0, fault=None, tool=None, env=None):
        """Runs the tool in the work folder; fault: a QUORVAN_SIM_FAULTS item of the simulated sensors."""
        tool = tool or self.tool
        env = dict(self.env, **(env or {}))
        if fault and self.wine:
            env['QUORVAN_SIM_FAULTS'] = fault  # each simulated DLL reads it
        elif fault:
            args = ('--fault', fault) + args
        command = ([self.wine] if self.wine else []) + [tool] + list(args)
        done = subprocess.run(command, cwd=self.work, env=env, capture_output=True, text=True, timeout=120)
        done.stdout = done.stdout.replace('\r\n', '\n')
        done.stderr = done.stderr.replace('\r\n', '\n')
        print(f'$ quorvan {" ".join(args)}\n{done.stdout}{done.stderr}--- exit {done.returncode}')
        expect(done.returncode == status, f'{" ".join(args)}: exit {done.returncode}, want {status}')
        return done


def serial_of_info(r, *selection):
    return json.loads(r.run(*selection, 'info', '--json').stdout)['serial_number']


def k_samples(r, name, *selection):
    r.run(*selection, 'capture', '-n', '2', '-k', 'k', '--write', 'samples', '-o', name)
    out = os.path.join(r.work, name)
    summary = json.load(open(os.path.join(out, 'capture.json')))
    _, _, _, _, rows = read_png(os.path.join(out, 'k_0001_raw16.png'))
    return summary, rows


def is_ramp(rows):
    return all(rows[r][c] == ramp_k(r, c) for r in range(120) for c in range(160))


def check_list(r):
    text = r.run('list').stdout
    lines = text.strip().split('\n')
    expect(len(lines) == 4 and lines[0].startswith('index  serial  simulated'), f'list: {text!r}')
    for i, (line, serial) in enumerate(zip(lines[1:], SERIALS)):
        expect(re.match(rf'{i} +{serial} +yes +no +\S*usb#', line), f'list line {i}: {line!r}')
    sensors = json.loads(r.run('list', '--json').stdout)
    expect([(s['index'], s['serial_number'], s['simulated'], s['in_use']) for s in sensors] ==
           [(i, serial, True, False) for i, serial in enumerate(SERIALS)], f'list --json: {sensors}')
    expect(len({s['device_path'] for s in sensors}) == 3, 'list --json: device paths not distinct')
    # The path it lists opens that sensor.
    expect(serial_of_info(r, '--sensor', 'path:' + sensors[2]['device_path']) == SERIALS[2], 'path: opened another')


def check_choose(r):
    # Every spelling of a choice, before or after the command's name.
    for selection, serial in [(['--sensor', '1'], SERIALS[1]), (['--sensor', '2B3C4D'], SERIALS[1]),
                              (['--sensor', 'serial:3c4d5e'], SERIALS[2]), (['--sensor', 'index:0'], SERIALS[0]),
                              ([], SERIALS[0])]:
        expect(serial_of_info(r, *selection) == serial, f'{selection}: not sensor {serial}')
    expect(json.loads(r.run('info', '--json', '--sensor', '2').stdout)['serial_number'] == SERIALS[2],
           '--sensor after the command drove another sensor')
    # A run of frames takes its sensor by serial from the start, and says which.
    e = r.run('--sensor', '2', 'capture', '-n', '1', '-q', '-o', os.path.join(r.work, 'by-index')).stderr
    expect(f'--sensor 2 is the sensor with serial {SERIALS[2]}' in e, f'stderr: {e!r}')


def check_set(r):
    # A setting on sensor 1 is sensor 1's alone, and it stays (its own state file).
    r.run('--sensor', '1', 'set', 'speed', '30')
    speed = lambda *sel: json.loads(r.run(*sel, 'info', '--json').stdout)['speed_mode']['value']
    expect(speed('--sensor', '2B3C4D') == 30, 'sensor 1 forgot its speed')
    expect(speed('--sensor', '0') == 20 and speed() == 20, 'sensor 0 took sensor 1\'s speed')
    r.run('--sensor', '1', 'defaults')
    expect(speed('--sensor', '1') == 20, 'defaults did not reach sensor 1')
    out = r.run('--sensor', '1', 'reg', 'read', '0x51', '0x7022').stdout
    expect(re.search(r'0x51:0x7022 = 0x02', out), f'reg read on sensor 1: {out!r}')


def check_settings(r):
    # A rig's modes saved by serial and loaded back, each sensor its own;
    # a load that does not read back, a file without the sensor and one
    # that is no settings file are refused.
    modes = lambda *sel: [json.loads(r.run(*sel, 'info', '--json').stdout)[m]['value']
                          for m in ('sleep_mode', 'speed_mode', 'frequency_mode')]
    r.run('--sensor', '1', 'set', 'speed', '30')
    r.run('--sensor', '2', 'set', 'freq', '2')
    r.run('--sensor', '2', 'set', 'sleep', '1')
    r.run('--sensor', 'all', 'settings', 'save', 'rig.json')
    saved = json.load(open(os.path.join(r.work, 'rig.json')))
    expect([(e['serial_number'], e['speed_mode']) for e in saved['sensors']] ==
           [(SERIALS[0], 20), (SERIALS[1], 30), (SERIALS[2], 20)], f'saved: {saved}')
    for i in range(3):
        r.run('--sensor', str(i), 'defaults')
    r.run('--sensor', '1', 'settings', 'load', 'rig.json')
    expect(modes('--sensor', '1') == [0, 30, 0] and modes('--sensor', '2') == [0, 20, 0],
           'loading one sensor set another')
    out = r.run('--sensor', 'all', 'settings', 'load', 'rig.json').stdout
    expect(modes('--sensor', '0') == [0, 20, 0] and modes('--sensor', '2') == [1, 20, 2], f'loaded: {out!r}')
    expect(f'sensor {SERIALS[2]}: asleep' in out and 'read back' in out, f'load says {out!r}')
    # The speed's last register reads back wrong: the load fails and says so.
    e = r.run('--sensor', '1', 'settings', 'load', 'rig.json', status=1, fault='sensor1:fixed=0x1464:0x06').stderr
    expect('ChangeSpeed' in e, f'a load that did not read back: {e!r}')
    with open(os.path.join(r.work, 'other.json'), 'w') as f:
        json.dump({'quorvan_settings': 1, 'sensors': [{'serial_number': 'ABCDEF', 'sleep_mode': 0,
                                                       'speed_mode': 20, 'frequency_mode': 0}]}, f)
    e = r.run('--sensor', '0', 'settings', 'load', 'other.json', status=1).stderr
    expect(f'other.json holds no settings for the sensor {SERIALS[0]} (it holds ABCDEF)' in e, f'stderr: {e!r}')
    with open(os.path.join(r.work, 'notes.txt'), 'w') as f:
        f.write('my notes\n')
    e = r.run('settings', 'save', 'notes.txt', status=1).stderr
    expect('notes.txt: not a settings file' in e and open(os.path.join(r.work, 'notes.txt')).read() == 'my notes\n',
           f'saving over a file of another kind: {e!r}')


def check_capture(r):
    # Sensor 1 shows the ramp: its frames are the ramp's, sample for sample;
    # sensor 0's (the room) are not, and each summary names its sensor.
    summary, rows = k_samples(r, 'one', '--sensor', '1')
    expect(summary['serial_number'] == SERIALS[1], f'capture.json serial {summary["serial_number"]}')
    expect(summary['frames']['complete'] == 2, f'capture from sensor 1: {summary["frames"]}')
    if r.wine:
        # The simulated DLLs publish their first sensor's counts alone: the
        # tool must not pass them off as sensor 1's.
        expect('read' not in summary['losses'], f'the losses count another sensor: {summary["losses"]}')
    else:
        expect(summary['losses']['read'] >= 2, f'the losses count another sensor: {summary["losses"]}')
    expect(is_ramp(rows), 'the capture from sensor 1 is not its ramp scene')
    summary, rows = k_samples(r, 'zero', '--sensor', SERIALS[0])
    expect(summary['serial_number'] == SERIALS[0] and not is_ramp(rows), 'the capture from sensor 0 is sensor 1\'s')


def check_missing(r):
    e = r.run('--sensor', 'ABCDEF', 'info', status=1).stderr
    expect('no sensor with serial ABCDEF; sensors present: 1A2B3C, 2B3C4D, 3C4D5E' in e, f'stderr: {e!r}')
    e = r.run('--sensor', '7', 'capture', '-n', '1', '-o', 'none', status=1).stderr
    expect('no sensor at index 7; sensors present: 1A2B3C, 2B3C4D, 3C4D5E' in e, f'stderr: {e!r}')
    expect(not os.path.exists(os.path.join(r.work, 'none', 'capture.json')), 'a capture with no sensor')
    for value, why in [('xyz', r"'xyz' names no sensor"), ('1234567', "'1234567' names no sensor"),
                       ('index:x', "'x' is no sensor index"), ('serial:12G', "'12G' is no serial number"),
                       ('path:', 'path: needs a device path')]:
        e = r.run('--sensor', value, 'info', status=2).stderr
        expect(why in e, f'--sensor {value}: {e!r}')
    e = r.run('--sensor', '1', '--replay', 'x.qvr', 'info', status=2).stderr
    expect('--sensor and --replay exclude each other' in e, f'stderr: {e!r}')


def check_unplugged(r):
    # Sensor 1 unplugged: the list holds the other two, they capture, and
    # asking for sensor 1 says which are there.
    absent = 'sensor1:absent'
    sensors = json.loads(r.run('list', '--json', fault=absent).stdout)
    expect([s['serial_number'] for s in sensors] == [SERIALS[0], SERIALS[2]], f'list: {sensors}')
    for serial in (SERIALS[0], SERIALS[2]):
        r.run('--sensor', serial, 'capture', '-n', '3', '-o', serial, fault=absent)
        summary = json.load(open(os.path.join(r.work, serial, 'capture.json')))
        expect(summary['serial_number'] == serial and summary['frames']['complete'] == 3, f'{serial}: {summary}')
    e = r.run('--sensor', SERIALS[1], 'info', status=1, fault=absent).stderr
    expect(f'no sensor with serial {SERIALS[1]}; sensors present: {SERIALS[0]}, {SERIALS[2]}' in e, f'stderr: {e!r}')


def check_in_use(r):
    # Another program holds sensor 1 (a capture on the real clock, long
    # enough): this one is told so, and sensor 0 is still free.
    env = dict(r.env)
    env.pop('QUORVAN_SIM_CLOCK')
    holder = subprocess.Popen([r.tool, '--sensor', '1', 'capture', '-n', '100000', '-q', '--write', 'samples',
                               '-o', os.path.join(r.work, 'held')], cwd=r.work, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        held = os.path.join(r.work, 'held', 'k_0000_raw16.png')
        for _ in range(300):
            if os.path.exists(held) or holder.poll() is not None:
                break
            subprocess.run(['sleep', '0.1'])
        expect(holder.poll() is None and os.path.exists(held), 'the holding capture did not start')
        e = r.run('--sensor', SERIALS[1], 'info', status=1).stderr
        expect(re.search(r'in use|held', e), f'stderr: {e!r}')
        sensors = json.loads(r.run('list', '--json').stdout)
        expect([s['in_use'] for s in sensors] == [False, True, False], f'list: {sensors}')
        expect([s['held_elsewhere'] for s in sensors] == [False, True, False], f'list: {sensors}')
        table = r.run('list').stdout.splitlines()
        expect(re.match(r'1 +held +yes +held by another program ', table[2]) and '------' not in table[2],
               f'list: {table}')
        # Among several, the one held is named (by its index: its serial cannot
        # be read while another holds it), and those opened before it are let go.
        e = r.run('--sensor', 'all', 'capture', '-n', '1', '-o', os.path.join(r.work, 'beside'), status=1).stderr
        expect('quorvan: sensor index1: ' in e and 'in use' in e, f'stderr: {e!r}')
        expect(serial_of_info(r, '--sensor', '0') == SERIALS[0], 'sensor 0 not free beside a held sensor 1')
    finally:
        holder.terminate()
        holder.wait(timeout=60)


def check_no_handle_dll(r):
    """quorvan.exe without a usable quorvan.dll beside it: it starts and drives
    the first sensor through Quorvandll.dll, and `list` and --sensor say what
    is missing (exit status 1), never crash. A quorvan.dll in the working
    folder is not beside the program and must not be taken."""
    o = r.options
    missing = r'quorvan\.dll was not found beside quorvan\.exe; it comes with the SDK, in the same folder; ' \
              r'the simulated-sensor one is in simulated/'
    lacking = r'quorvan\.dll beside quorvan\.exe lacks quorvan_\w+'
    # (layout name, files beside the program, files in the working folder, what list and --sensor say)
    layouts = [('alone', [o.dll], [], missing),
               ('in_working_folder', [o.dll], [o.handle_dll], missing),
               ('another_dll', [o.dll, (o.dll, 'quorvan.dll')], [], lacking)]
    for name, beside, working, why in layouts:
        work = os.path.join(r.work, name)
        program = os.path.join(work, 'bin')
        os.makedirs(program)
        for f in beside:
            source, target = f if isinstance(f, tuple) else (f, os.path.basename(f))
            shutil.copy(source, os.path.join(program, target))
        for f in working:
            shutil.copy(f, work)
        tool = Runner.place(program, o.tool)
        r.work = work
        # The first sensor through Quorvandll.dll, as before.
        expect(json.loads(r.run('info', '--json', tool=tool).stdout)['serial_number'] == SERIALS[0],
               f'{name}: info without --sensor')
        for args in (['list'], ['--sensor', '1', 'info'], ['info', '--sensor', SERIALS[2]]):
            e = r.run(*args, status=1, tool=tool).stderr
            expect(re.search(why, e) and 'quorvan: ' in e, f'{name}: {args}: {e!r}')
        failure = json.loads(r.run('list', '--json', status=1, tool=tool).stdout)
        expect(failure['exit_status'] == 1 and re.search(why, failure['error']), f'{name}: list --json: {failure}')
        help_text = r.run('--help', tool=tool).stdout
        expect('quorvan.dll beside quorvan.exe, which is not there' in help_text or name == 'another_dll',
               f'{name}: --help does not say quorvan.dll is missing')


def sub_folder_samples(out, serial):
    _, _, _, _, rows = read_png(os.path.join(out, serial, 'k_0002_raw16.png'))
    return rows


def check_several(r):
    # Two sensors, then all three: a folder each, holding that sensor's
    # frames (only sensor 1 shows the ramp) and summary, and a capture.json
    # beside the folders with every sensor's counts.
    # The first pair leaves sensor 0 alone: counts taken from it (the
    # exports' sensor) rather than from the sensor captured would show no
    # frame read.
    for selection, serials in [(['--sensor', '1', '--sensor', SERIALS[2]], SERIALS[1:]),
                               (['--sensor', 'all'], SERIALS),
                               (['--sensor', SERIALS[2], '--sensor', 'all'], [SERIALS[2], SERIALS[0], SERIALS[1]])]:
        out = os.path.join(r.work, '-'.join(serials))
        r.run(*selection, 'capture', '-n', '3', '-k', 'k', '--write', 'samples', '-q', '-o', out)
        expect(sorted(os.listdir(out)) == sorted(serials + ['capture.json']), f'{selection}: {os.listdir(out)}')
        summary = json.load(open(os.path.join(out, 'capture.json')))
        sensors = summary['sensors']
        expect([s['serial_number'] for s in sensors] == serials, f'{selection}: capture.json {sensors}')
        expect(summary['exit_status'] == 0 and summary['error'] is None, f'{selection}: {summary["error"]}')
        for s in sensors:
            expect(s['sensor_folder'] == s['serial_number'] and s['frames']['complete'] == 3 and
                   s['frames']['written'] == 3 and s['stop']['reason'] == 'done', f'{selection}: {s}')
            if r.wine:
                # The simulated DLLs publish their first sensor's counts alone.
                expect('read' not in s['losses'], f'{selection}: the losses count another sensor: {s["losses"]}')
            else:
                expect(s['losses']['read'] == 3, f'{selection}: the losses count another sensor: {s["losses"]}')
            own = json.load(open(os.path.join(out, s['serial_number'], 'capture.json')))
            expect(own['serial_number'] == s['serial_number'] and own['frames'] == s['frames'],
                   f'{s["serial_number"]}: its own capture.json says {own}')
        frames = {serial: sub_folder_samples(out, serial) for serial in serials}
        for serial, rows in frames.items():
            expect(is_ramp(rows) == (serial == SERIALS[1]), f'{selection}: the frames in {serial}/ are another sensor\'s')
        expect(len({str(rows) for rows in frames.values()}) == len(serials), f'{selection}: two folders alike')
    # All of a single sensor: the one-sensor layout, unchanged.
    out = os.path.join(r.work, 'single')
    r.run('--sensor', 'all', 'capture', '-n', '2', '-q', '-o', out, env={'QUORVAN_SIM_SENSORS': '1'})
    expect(json.load(open(os.path.join(out, 'capture.json')))['serial_number'] == SERIALS[0] and
           os.path.exists(os.path.join(out, 'k_0001.png')), f'one sensor: {os.listdir(out)}')


def check_record_several(r):
    # One file per sensor, named after it; each converts back to its
    # sensor's frames, and a replay of it says whose they were.
    # Under Wine on the real clock: quorvan.dll's simulated sensors keep a
    # virtual clock of their own, which the recording's waits do not move.
    clock = {'QUORVAN_SIM_CLOCK': 'real'} if r.wine else None
    r.run('--sensor', SERIALS[0], '--sensor', '1', 'record', '-n', '4', '-o', 'walk.qvr', env=clock)
    expect(sorted(f for f in os.listdir(r.work) if f.endswith('.qvr')) ==
           [f'walk-{SERIALS[0]}.qvr', f'walk-{SERIALS[1]}.qvr'], f'files: {os.listdir(r.work)}')
    for serial in SERIALS[:2]:
        name = f'walk-{serial}.qvr'
        out = os.path.join(r.work, serial)
        text = r.run('convert', name, '-o', out).stdout
        expect('converted 4 frames (4 complete)' in text, f'{name}: {text!r}')
        _, _, _, _, rows = read_png(os.path.join(out, 'k_0003_raw16.png'))
        expect(is_ramp(rows) == (serial == SERIALS[1]), f'{name} holds another sensor\'s frames')
        expect(json.loads(r.run('--replay', name, 'info', '--json').stdout)['serial_number'] == serial,
               f'{name}: recorded serial')
    # One file of a rig's recording replays as a recording of one sensor
    # does: every frame, none late. On the real clock, where the sensors'
    # opens overlap as they do on a rig (the virtual clock adds up the
    # pauses of all the threads).
    # A machine busy enough to delay one thread's open can make a frame come
    # late once; a file whose time 0 is not its sensor's open is late every
    # time, so one more try tells the two apart. Three frames of four: the
    # first two frames of a recording come close together, as from the
    # sensor, and the second may replace the first before it is read.
    real = {'QUORVAN_SIM_CLOCK': 'real'}
    # Not under Wine: there quorvan.exe's opens of the three sensors go through one simulated quorvan.dll and,
    # on a machine of two cores, come late enough to make the check a measure of the machine.
    late = []
    for attempt in () if r.wine else (1, 2):
        late = []
        r.run('--sensor', 'all', 'record', '-n', '4', '-o', f'rig{attempt}.qvr', env=real)
        for serial in SERIALS:
            try:
                r.run('--replay', f'rig{attempt}-{serial}.qvr', 'capture', '-n', '3', '-o',
                      os.path.join(r.work, f'replayed{attempt}-{serial}'), env=real)
            except Failure:
                late.append(serial)
        if not late:
            break
    expect(not late, f'files of the rig replayed late twice: {late}')
    # An existing file of one of them is refused before any sensor records.
    e = r.run('--sensor', 'all', 'record', '-n', '2', '-o', 'walk.qvr', status=1).stderr
    expect(f'walk-{SERIALS[0]}.qvr exists' in e, f'stderr: {e!r}')
    expect(not os.path.exists(os.path.join(r.work, f'walk-{SERIALS[2]}.qvr')), 'recorded beside a refusal')
    # One of them delivers no frame (asleep; under Wine, where a setting is
    # not remembered between runs, its reads fail): only its file is not
    # left, and its retry needs no --overwrite.
    if r.wine:
        fault, why = 'sensor1:code=read-frame', 'the sensor delivered none'
    else:
        r.run('--sensor', '1', 'set', 'sleep', 'asleep')
        fault, why = None, 'the sensor is asleep'
    e = r.run('--sensor', 'all', 'record', '-n', '2', '-o', 'nap.qvr', status=1, fault=fault, env=clock).stderr
    expect(f'sensor {SERIALS[1]}: no frame was recorded: {why}' in e and
           f'no file nap-{SERIALS[1]}.qvr was left' in e, f'stderr: {e!r}')
    expect(sorted(f for f in os.listdir(r.work) if f.startswith('nap')) ==
           [f'nap-{SERIALS[0]}.qvr', f'nap-{SERIALS[2]}.qvr'], f'files: {os.listdir(r.work)}')
    if not r.wine:
        r.run('--sensor', '1', 'set', 'sleep', 'awake')
    r.run('--sensor', '1', 'record', '-n', '2', '-o', f'nap-{SERIALS[1]}.qvr', env=clock)


def check_ride_through(r):
    # Sensor 1 unplugged for a second partway through a capture of three,
    # on the real clock: its folder holds frames before the gap and after
    # it, the others never miss one, and the run says what was not captured.
    real = {'QUORVAN_SIM_CLOCK': 'real'}
    out = os.path.join(r.work, 'ride')
    # The window counts from the sensor's first open: three seconds leave
    # the opens of all three behind even on a busy machine.
    e = r.run('--sensor', 'all', 'capture', '-t', '6', '-q', '--write', 'samples', '-o', out, status=1,
              fault='sensor1:absent@3-4', env=real).stderr
    expect(f'sensor {SERIALS[1]}: ' in e and 'were not captured' in e, f'stderr: {e!r}')

    def fates(serial):
        with open(os.path.join(out, serial, 'frames.csv')) as f:
            return [line.split(',')[3] for line in f.read().splitlines()[1:]]
    gap = fates(SERIALS[1])
    first_failed = gap.index('failed') if 'failed' in gap else len(gap)
    expect('failed' in gap and 'written' in gap[first_failed:],
           f'sensor {SERIALS[1]} did not come back after its gap: {gap}')
    for serial in (SERIALS[0], SERIALS[2]):
        expect('failed' not in fates(serial), f'sensor {serial} missed frames beside the unplugged one')
    # A recording likewise: sensor 1's file has the gap, and frames after it.
    r.run('--sensor', 'all', 'record', '-t', '6', '-o', 'ride.qvr', fault='sensor1:absent@3-4', env=real)
    r.run('convert', f'ride-{SERIALS[1]}.qvr', '-o', os.path.join(r.work, 'ride-conv'), '--format', 'csv', env=real)
    with open(os.path.join(r.work, 'ride-conv', 'frames.csv')) as f:
        arrivals = [float(line.split(',')[4]) for line in f.read().splitlines()[1:]]
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    expect(gaps and max(gaps) > 0.5 and gaps.index(max(gaps)) < len(gaps) - 5,
           f'the recording of sensor {SERIALS[1]} shows no gap with frames after it: {arrivals}')


def check_several_refused(r):
    # A sensor not present among several: refused before any folder or
    # file; the same sensor twice, or several for a one-sensor command: a
    # usage error.
    out = os.path.join(r.work, 'refused')
    for selection, args, status, why in [
            (['--sensor', '0', '--sensor', 'ABCDEF'], ['capture', '-n', '1', '-o', out], 1,
             'no sensor with serial ABCDEF; sensors present: 1A2B3C, 2B3C4D, 3C4D5E'),
            (['--sensor', '9', '--sensor', 'all'], ['record', '-n', '1', '-o', 'refused.qvr'], 1,
             'no sensor at index 9; sensors present'),
            (['--sensor', '1', '--sensor', SERIALS[1]], ['capture', '-n', '1', '-o', out], 2,
             f'the sensor with serial {SERIALS[1]} is named more than once'),
            (['--sensor', 'all'], ['info'], 2, "'info' drives one sensor: only capture, record, view and settings take several"),
            (['--sensor', '0', '--sensor', '1'], ['set', 'speed', '30'], 2, "'set' drives one sensor")]:
        e = r.run(*selection, *args, status=status).stderr
        expect(why in e, f'{selection} {args}: {e!r}')
    expect(not os.path.exists(out), 'a folder was made for a refused capture')
    expect(not [f for f in os.listdir(r.work) if f.startswith('refused')], 'a file for a refused recording')
    # One unplugged before the run: `all` takes the sensors present.
    out = os.path.join(r.work, 'present')
    r.run('--sensor', 'all', 'capture', '-n', '2', '-q', '-o', out, fault='sensor1:absent')
    expect(sorted(os.listdir(out)) == [SERIALS[0], SERIALS[2], 'capture.json'], f'{os.listdir(out)}')


def check_several_seconds(r):
    """-t with several sensors: each captures for the same time from the one
    start, every image call within it, until the time ran out. On the real
    clock: on the simulated sensors' one virtual clock each sensor's waits
    move the time of all, so a sensor whose thread started late finds it
    spent."""
    out = os.path.join(r.work, 'rig')
    r.run('--sensor', 'all', 'capture', '-t', '2', '-k', 'k', '--write', 'samples', '-q', '-o', out,
          env={'QUORVAN_SIM_CLOCK': 'real'})
    top = json.load(open(os.path.join(out, 'capture.json')))
    expect(top['exit_status'] == 0 and len(top['sensors']) == 3, f'capture.json: {top}')
    for serial in SERIALS:
        summary = json.load(open(os.path.join(out, serial, 'capture.json')))
        expect(summary['frames']['asked'] is None and summary['frames']['seconds_asked'] == 2,
               f'{serial}: {summary["frames"]}')
        with open(os.path.join(out, serial, 'frames.csv')) as f:
            rows = [line.split(',') for line in f.read().splitlines()[1:]]
        expect(len(rows) == summary['frames']['grabbed'] > 0, f'{serial}: {len(rows)} records')
        starts = [float(row[4]) - float(row[6]) / 1000 for row in rows if row[6]]
        expect(max(starts) < 2, f'{serial}: an image call started at {max(starts)} s')
        # Ended by the time, whenever a loaded machine let each see it.
        expect(summary['stop']['reason'] == 'done' and summary['exit_status'] == 0, f'{serial}: {summary["stop"]}')


SCENARIOS = {'list': check_list, 'choose': check_choose, 'set': check_set, 'settings': check_settings,
             'capture': check_capture,
             'missing': check_missing, 'unplugged': check_unplugged, 'in_use': check_in_use,
             'several': check_several, 'record_several': check_record_several,
             'several_refused': check_several_refused, 'ride_through': check_ride_through,
             'no_handle_dll': check_no_handle_dll,
             'several_seconds': check_several_seconds}
# Only quorvan.exe loads the handle library; the Linux tool is linked with it.
WINE_ONLY = {'no_handle_dll'}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--tool', required=True, help='the built quorvan')
    parser.add_argument('--wine', help='run quorvan.exe under this Wine')
    parser.add_argument('--dll', help='the simulated-sensor Quorvandll.dll to put beside quorvan.exe')
    parser.add_argument('--handle-dll', help='the simulated-sensor quorvan.dll to put beside quorvan.exe')
    parser.add_argument('scenario', nargs='+', choices=sorted(SCENARIOS) + ['all'])
    options = parser.parse_args()
    if options.wine and not (options.dll and options.handle_dll):
        parser.error('--wine needs --dll and --handle-dll')
    options.tool = os.path.abspath(options.tool)
    names = sorted(SCENARIOS) if options.scenario == ['all'] else options.scenario

    def skip(name):
        if options.wine:
            return WINE_SKIPS.get(name)
        return 'the Linux tool is linked with the handle library' if name in WINE_ONLY else None

    return run_scenarios(SCENARIOS, names, lambda work: Runner(options, work), 'quorvan_sensor_', skip)


if __name__ == '__main__':
    sys.exit(main())
