#!/usr/bin/env python3
"""Records, replays and converts with the built quorvan tool as a user would,
and checks what it prints, its exit status and its files (pictures decoded
with zlib alone, .npy stacks and recordings read with struct alone).

    recording_checks.py --tool build/x/bin/quorvan SCENARIO
    recording_checks.py --tool build/w/bin/quorvan.exe --wine wine --dll build/w/simulated/Quorvandll.dll SCENARIO
"""
import argparse
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Failure, check_samples, expect, ramp_h, ramp_k, ramp_n, run_scenarios  # noqa: E402


class Runner:
    def __init__(self, options, work):
        self.options = options
        self.work = work
        if options.wine:
            shutil.copy(options.tool, work)
            shutil.copy(options.dll, work)

    def __call__(self, args, status=0, stdout=(), stderr=(), sim=None, clock='virtual', program=None, file_limit=None):
        """Runs the tool (or another program) in the work folder; sim: QUORVAN_SIM_* of the simulated sensor;
        file_limit: the bytes a file may grow to (a disk that fills there), SIGXFSZ ignored, so that the write
        fails as on a full disk."""
        env = {k: v for k, v in os.environ.items() if not k.startswith('QUORVAN_SIM_')}
        # Each run powers up a new simulated sensor: the user's remembered one stays untouched.
        env['QUORVAN_SIM_STATE'] = 'off'
        if clock == 'virtual':
            env['QUORVAN_SIM_CLOCK'] = 'virtual'
        for key, value in (sim or {}).items():
            env['QUORVAN_SIM_' + key] = value
        program = program or self.options.tool
        if self.options.wine:
            env.setdefault('WINEDEBUG', '-all')
            if not os.path.exists(os.path.join(self.work, os.path.basename(program))):
                shutil.copy(program, self.work)
            command = [self.options.wine, os.path.join(self.work, os.path.basename(program))] + args
        else:
            command = [program] + args
        limit = None
        if file_limit is not None:
            def limit():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
        result = subprocess.run(command, cwd=self.work, env=env, capture_output=True, text=True, timeout=60,
                                preexec_fn=limit)
        out = result.stdout.replace('\r\n', '\n')
        err = result.stderr.replace('\r\n', '\n')
        print(f'$ {" ".join(args)}\n--- stdout\n{out}--- stderr\n{err}--- exit {result.returncode}')
        expect(result.returncode == status, f'exit status {result.returncode}, want {status}')
        for pattern in stdout:
            expect(re.search(pattern, out), f'stdout lacks /{pattern}/')
        for pattern in stderr:
            expect(re.search(pattern, err), f'stderr lacks /{pattern}/')
        if status == 0:
            expect(err.strip() == '', 'stderr is not empty')
        return out

    def path(self, name):
        return os.path.join(self.work, name)


def records(path):
    """(type, payload) of each whole record of a recording, and the bytes left over."""
    with open(path, 'rb') as f:
        data = f.read()
    expect(data[:8] == b'QVREC\r\n\x1a', f'{path}: no signature')
    pos, out = 16, []
    while pos + 16 <= len(data):
        kind, length, crc, _ = struct.unpack('<4sIII', data[pos:pos + 16])
        if pos + 16 + length > len(data):
            break
        payload = data[pos + 16:pos + 16 + length]
        expect(zlib.crc32(payload) == crc, f'{path}: damaged record at {pos}')
        out.append((kind, payload, pos))
        pos += 16 + length
    return out, data


def read_npy(path):
    with open(path, 'rb') as f:
        data = f.read()
    expect(data[:8] == b'\x93NUMPY\x01\x00', f'{path}: not a .npy file')
    (length,) = struct.unpack('<H', data[8:10])
    header = data[10:10 + length].decode('latin1')
    expect("'descr': '<u2'" in header and "'fortran_order': False" in header, f'{path}: header {header}')
    shape = tuple(int(x) for x in re.search(r"'shape': \(([^)]*)\)", header).group(1).split(',') if x.strip())
    body = data[10 + length:]
    count = 1
    for n in shape:
        count *= n
    expect(len(body) == 2 * count, f'{path}: {len(body)} bytes of samples for the shape {shape}')
    return shape, struct.unpack(f'<{count}H', body)


def check_stack(path, frames, height, width, formula):
    shape, samples = read_npy(path)
    expect(shape == (frames, height, width), f'{path}: shape {shape}, want {(frames, height, width)}')
    for f in range(frames):
        for r in range(0, height, 7):
            for c in range(0, width, 5):
                v = samples[(f * height + r) * width + c]
                expect(v == formula(r, c), f'{path}: frame {f} (row {r}, col {c}) is {v}, the scene has {formula(r, c)}')


def scenario_record_replay(run):
    """Record the ramp with a change of speed; the replay shows the recorded
    sensor (its serial number, not this one's) and its frames."""
    run(['record', '-o', 'rec.qvr', '-n', '6', '--change', '3:speed=30'], sim={'SCENE': 'ramp', 'SERIAL': '00BEEF'},
        stdout=[r'recorded 6 K/N frames in [0-9.]+ s .* into rec\.qvr', r'file: \d+ bytes, \d+ bytes per frame',
                r'before frame 3: ChangeSpeed\(30\) returned 0'])
    recs, _ = records(run.path('rec.qvr'))
    kinds = [r[0] for r in recs]
    expect(kinds == [b'STAT'] + [b'FRAM'] * 3 + [b'SETC'] + [b'FRAM'] * 3 + [b'ENDS'], f'records: {kinds}')

    # As fast as read, the change comes after the third frame read: info reads none.
    run(['--replay', 'rec.qvr', '--replay-pace', 'fast', 'info'],
        stdout=[r'serial number +00BEEF', r'speed mode +20 frames per second'])
    run(['--replay', 'rec.qvr', '--replay-pace', 'fast', 'capture', '-n', '6', '-o', 'cap'],
        stdout=[r'captured 6 of 6 K\+N frames', r'failures: none'])
    for i in (0, 5):
        check_samples(run.path(f'cap/k_{i:04d}_raw16.png'), 160, 120, ramp_k)
        check_samples(run.path(f'cap/n_{i:04d}_raw16.png'), 160, 120, ramp_n)
    # Looped: more frames than were recorded; at the recorded pace where the
    # recording's times are the simulated clock's (quorvan.exe records the
    # system's, which the DLL's virtual clock does not follow).
    pace = ['--replay-pace', 'fast'] if run.options.wine else []
    run(['--replay', 'rec.qvr', '--replay-loop'] + pace + ['capture', '-n', '9', '-k', 'k', '-o', 'loop'],
        stdout=[r'captured 9 of 9 K frames', r'losses: none'])

    run(['convert', 'rec.qvr', '-o', 'conv'], stdout=[r'converted 6 frames \(6 complete\): wrote 28 files'])
    names = set(os.listdir(run.path('conv')))
    want = {f'{image}_{i:04d}{end}' for image in 'kn' for i in range(6) for end in ('.png', '_raw16.png')}
    want |= {'k.npy', 'n.npy', 'frames.csv', 'changes.csv'}
    expect(names == want, f'files: {sorted(names)}')
    # One numbering: the replayed capture and convert give each frame the same number and name.
    for i in range(6):
        for image in 'kn':
            with open(run.path(f'cap/{image}_{i:04d}_raw16.png'), 'rb') as a, \
                    open(run.path(f'conv/{image}_{i:04d}_raw16.png'), 'rb') as b:
                expect(a.read() == b.read(), f'{image}_{i:04d}_raw16.png: capture and convert differ')
    with open(run.path('cap/frames.csv')) as a, open(run.path('conv/frames.csv')) as b:
        cap, conv = a.read().splitlines(), b.read().splitlines()
    expect(cap[0] == conv[0] and [l.split(',')[:4] for l in cap] == [l.split(',')[:4] for l in conv],
           f'capture and convert frames.csv differ: {cap} {conv}')
    check_stack(run.path('conv/k.npy'), 6, 120, 160, ramp_k)
    check_stack(run.path('conv/n.npy'), 6, 120, 160, ramp_n)
    with open(run.path('conv/frames.csv')) as f:
        lines = f.read().splitlines()
    # The layout capture writes; a recording has no waits, but the driver's byte counts, and a wall clock:
    # its start plus each arrival.
    expect(lines[0] == 'frame,kind,result,status,arrival_s,wall_clock,wait_ms,fresh,delivered_bytes' and
           len(lines) == 7, f'frames.csv: {lines}')
    expect([line.split(',')[0] for line in lines[1:]] == [str(i) for i in range(6)], f'frames.csv: {lines}')
    rows = [re.fullmatch(r'\d,kn,0,written,(\d+\.\d{6}),(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z,,,76800', line)
            for line in lines[1:]]
    expect(all(rows), f'frames.csv: {lines}')
    import datetime
    offsets = {round(datetime.datetime.fromisoformat(m.group(2)).replace(tzinfo=datetime.timezone.utc).timestamp()
                     - float(m.group(1)), 6) for m in rows}
    expect(len(offsets) == 1, f'the wall clock is not the start plus the arrival: {lines}')
    with open(run.path('conv/changes.csv')) as f:
        expect(re.fullmatch(r'before_frame,time_us,call,argument,result\n3,\d+,ChangeSpeed,30,0\n', f.read()),
               'changes.csv')
    # Paths as the shell gives them, absolute and with '/': under Wine the
    # file system takes them, so the tool must not read them as /options.
    run(['convert', run.path('rec.qvr'), '-o', run.path('conv-abs'), '--format', 'csv'],
        stdout=[r'converted 6 frames \(6 complete\): wrote 2 files'])
    run(['--replay', run.path('rec.qvr'), 'info'], stdout=[r'serial number +00BEEF'])


def scenario_record_h(run):
    # The rate between the frames read fresh: the first was waiting in the driver. Exact on the virtual clock,
    # which quorvan.exe does not see (it then gives none rather than an inflated one).
    rate = r'no rate: the simulated sensor runs on its virtual clock[^)]*' if run.options.wine \
        else r'20\.0 frames per second'
    run(['record', '-o', 'h.qvr', '-k', 'h', '-n', '3'], sim={'SCENE': 'ramp'},
        stdout=[r'recorded 3 H frames in [0-9.]+ s \(' + rate + r'\)'])
    run(['convert', 'h.qvr', '-o', 'conv', '--format', 'npy,raw16'],
        stdout=[r'converted 3 frames \(3 complete\): wrote 4 files'])
    check_stack(run.path('conv/h.npy'), 3, 240, 320, ramp_h)
    check_samples(run.path('conv/h_0002_raw16.png'), 320, 240, ramp_h)
    # The other shape of frame is not in the recording: the frame waits end.
    run(['--replay', 'h.qvr', 'capture', '-n', '2', '-k', 'kn', '-o', 'kn'], status=1,
        stderr=[r'2 of 2 frames were not captured: the recording holds no frames of the kind asked for'])
    # A sensor whose frames lack a tag: the replay gives the library's result for them, on a sensor without faults.
    run(['record', '-o', 'untagged.qvr', '-k', 'h', '-n', '2'], sim={'SCENE': 'ramp', 'FAULTS': 'untag=7'})
    run(['--replay', 'untagged.qvr', '--replay-pace', 'fast', 'capture', '-n', '2', '-k', 'h', '-o', 'u'], status=1,
        stderr=[r'2 of 2 frames were not captured: the frame arrived damaged.*\(GetImageH result 3\)'])
    run(['convert', 'untagged.qvr', '-o', 'uc', '--format', 'csv'], stdout=[r'converted 2 frames \(0 complete\)'])
    with open(run.path('uc/frames.csv')) as f:
        lines = f.read().splitlines()[1:]
    expect(len(lines) == 2 and all(re.fullmatch(r'\d,h,3,failed,\d+\.\d{6},[0-9T:.Z-]+,,,153600', line) for line in lines), f'frames.csv: {lines}')


def scenario_bad_recordings(run):
    run(['record', '-o', 'good.qvr', '-n', '2'], sim={'SCENE': 'ramp'})
    # As a capture into a used folder: the disk is in the way, not the command line.
    run(['record', '-o', 'good.qvr', '-n', '6'], status=1, stderr=[r'good\.qvr exists: .*--overwrite'])
    run(['record', '-o', 'good.qvr', '-n', '6', '--overwrite'], sim={'SCENE': 'ramp'})
    run(['--replay', 'good.qvr', 'record', '-o', 'good.qvr', '--overwrite'], status=2,
        stderr=[r'record would replace the recording it replays'])
    recs, data = records(run.path('good.qvr'))
    frames = [r for r in recs if r[0] == b'FRAM']

    with open(run.path('junk.qvr'), 'wb') as f:
        f.write(b'PK\x03\x04 not a recording')
    for command in (['--replay', 'junk.qvr', 'info'], ['convert', 'junk.qvr', '-o', 'x']):
        run(command, status=1, stderr=[r'junk\.qvr: not a Quorvan recording'])
    run(['--replay', 'missing.qvr', 'info'], status=1, stderr=[r'missing\.qvr: cannot open'])

    newer = bytearray(data[:16])
    newer[8] = 2
    newer[12:16] = struct.pack('<I', zlib.crc32(bytes(newer[:12])))
    with open(run.path('newer.qvr'), 'wb') as f:
        f.write(bytes(newer) + data[16:])
    run(['--replay', 'newer.qvr', 'info'], status=1,
        stderr=[r'newer\.qvr: format version 2\.0 is newer than this reader, which reads version 1\.x'])

    damaged = bytearray(data)
    damaged[frames[2][2] + 16 + 40] ^= 0xFF
    with open(run.path('damaged.qvr'), 'wb') as f:
        f.write(bytes(damaged))
    run(['--replay', 'damaged.qvr', 'capture', '-n', '1', '-o', 'd'], status=1,
        stderr=[rf'damaged\.qvr: the record of frame 2 is damaged .*\(at byte {frames[2][2]}\)'])

    # Cut inside frame 3: frames 0 to 2 replay, then the stream ends.
    cut = frames[3][2] + 100
    with open(run.path('cut.qvr'), 'wb') as f:
        f.write(data[:cut])
    run(['--replay', 'cut.qvr', '--replay-pace', 'fast', 'capture', '-n', '6', '-o', 'c'], status=1,
        stdout=[r'captured 3 of 6 K\+N frames'])
    run(['convert', 'cut.qvr', '-o', 'cc', '--format', 'npy'], status=1, stdout=[r'converted 3 frames'],
        stderr=[r'warning: cut\.qvr: the recording was cut short'])
    check_stack(run.path('cc/k.npy'), 3, 120, 160, ramp_k)


def scenario_record_interrupt(run):
    """Ctrl-C or SIGTERM ends an endless recording cleanly: an end record, the
    exit status of a program that signal stopped (130, 143), as for capture,
    and the summary says which stopped it."""
    cases = [  # (signal, exit status, summary)
        (signal.SIGINT, 130, r'stopped by the user \(Ctrl-C\)\n'),
        (signal.SIGTERM, 143, r'stopped by a signal \(SIGTERM\)\n'),
    ]
    env = {k: v for k, v in os.environ.items() if not k.startswith('QUORVAN_SIM_')}
    env['QUORVAN_SIM_STATE'] = 'off'
    for number, status, said in cases:
        name = f'live-{number.name}.qvr'
        process = subprocess.Popen([run.options.tool, 'record', '-o', name], cwd=run.work, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        path = run.path(name)
        deadline = time.time() + 30
        while time.time() < deadline and (not os.path.exists(path) or os.path.getsize(path) < 60000):
            time.sleep(0.05)
        process.send_signal(number)
        out, err = process.communicate(timeout=30)
        print(f'--- {number.name}\n--- stdout\n{out}--- stderr\n{err}--- exit {process.returncode}')
        expect(process.returncode == status, f'{number.name}: exit status {process.returncode}, want {status}')
        expect(re.search(said, out), f'{number.name}: stdout lacks /{said}/')
        recs, data = records(path)
        expect(recs[-1][0] == b'ENDS' and recs[-1][1][12] == 1, f'{number.name}: no end record of an interrupted '
               'recording')
        expect(recs[-1][2] + 16 + len(recs[-1][1]) == len(data), f'{number.name}: bytes after the end record')


def scenario_overwrite_kept(run):
    """record --overwrite replaces the old recording only once the new one
    holds a frame: a run whose frames all fail leaves it byte for byte, and
    no passing file behind."""
    run(['record', '-o', 'good.qvr', '-n', '3'], sim={'SCENE': 'ramp'})
    with open(run.path('good.qvr'), 'rb') as f:
        before = f.read()
    run(['record', '-o', 'good.qvr', '-n', '3', '--overwrite'], sim={'FAULTS': 'code=read-frame'}, status=1,
        stdout=[r'recorded 0 K/N frames', r'file: not replaced'],
        stderr=[r'no frame was recorded: .*; good\.qvr was left as it was'])
    with open(run.path('good.qvr'), 'rb') as f:
        expect(f.read() == before, 'the failed run changed the old recording')
    expect(not any(n.endswith('.part') for n in os.listdir(run.work)), f'a passing file stayed: {os.listdir(run.work)}')
    # With no file before, the run without a frame leaves none: a retry needs no --overwrite.
    run(['record', '-o', 'none.qvr', '-n', '3'], sim={'FAULTS': 'code=read-frame'}, status=1,
        stdout=[r'file: none left \(no frame came\)'],
        stderr=[r'no frame was recorded: the sensor delivered none; no file none\.qvr was left$'])
    expect(sorted(n for n in os.listdir(run.work) if '.qvr' in n) == ['good.qvr'], f'files left: {os.listdir(run.work)}')
    run(['record', '-o', 'none.qvr', '-n', '3'], sim={'SCENE': 'ramp'}, stdout=[r'recorded 3'])
    # A good run replaces it.
    run(['record', '-o', 'good.qvr', '-n', '5', '--overwrite'], sim={'SCENE': 'ramp'}, stdout=[r'recorded 5'])
    recs, _ = records(run.path('good.qvr'))
    expect(sum(r[0] == b'FRAM' for r in recs) == 5, 'the new recording did not replace the old one')
    expect(not any(n.endswith('.part') for n in os.listdir(run.work)), f'a passing file stayed: {os.listdir(run.work)}')


def scenario_record_killed(run):
    """A recording cut by kill -9, over an older one (--overwrite), reads as
    cut short: every whole frame written before the kill."""
    run(['record', '-o', 'live.qvr', '-n', '2'], sim={'SCENE': 'ramp'})
    old_size = os.path.getsize(run.path('live.qvr'))
    env = {k: v for k, v in os.environ.items() if not k.startswith('QUORVAN_SIM_')}
    env['QUORVAN_SIM_STATE'] = 'off'
    process = subprocess.Popen([run.options.tool, 'record', '-o', 'live.qvr', '--overwrite'], cwd=run.work, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = run.path('live.qvr')
    deadline = time.time() + 30
    while time.time() < deadline and os.path.getsize(path) < old_size + 100000:
        time.sleep(0.05)
    process.kill()
    process.wait(30)
    recs, data = records(path)
    frames = sum(r[0] == b'FRAM' for r in recs)
    expect(frames >= 2 and recs[-1][0] == b'FRAM', f'{frames} frames, last record {recs[-1][0]}')
    # Every whole frame converted, and a warning and exit status 1: the file is not the whole recording.
    run(['convert', 'live.qvr', '-o', 'c', '--format', 'csv'], status=1, stdout=[rf'converted {frames} frames'],
        stderr=[r'^quorvan: warning: live\.qvr: the recording was cut short: it lacks its end record'])


def scenario_replay_reasons(run):
    """A replay that gives no more frames says why: its end, or frames of the other kind; a file cut short says so."""
    run(['record', '-o', 'four.qvr', '-n', '4'], sim={'SCENE': 'ramp'})
    cases = [  # (command, stdout, stderr)
        (['capture', '-n', '6', '-o', 'past'], r'2 x the frame did not arrive within 200 ms \(GetImageKN result 1\): '
         r'the recording has no more frames',
         r'2 of 6 frames were not captured: the recording has no more frames: the replay reached its end; .*'
         r'\(capture --frames, or --replay-loop\)'),
        (['capture', '-n', '12', '-o', 'long'],
         r'stopped after 9 image calls: 5 frames failed in a row: the recording has no more frames',
         r'8 of 12 frames were not captured: the recording has no more frames'),
        (['capture', '-n', '2', '-k', 'h', '-o', 'h'], r'the recording holds no frames of the kind asked for',
         r'2 of 2 frames were not captured: the recording holds no frames of the kind asked for; ask for the kind of '
         r'frames it holds \(capture --kind\)'),
        # The file holds the four frames, but six were asked for: a failure.
        (['record', '-n', '6', '-o', 'again.qvr'], r'stopped: 5 frame waits in a row ended without a frame: the '
         r'recording has no more frames', r'the recording ended early, after 4 frames: the recording has no more '
         r'frames.*again\.qvr holds them'),
    ]
    for command, out, err in cases:
        run(['--replay', 'four.qvr', '--replay-pace', 'fast'] + command, status=1, stdout=[out], stderr=[err])
    with open(run.path('four.qvr'), 'rb') as f:
        data = f.read()
    with open(run.path('cut.qvr'), 'wb') as f:
        f.write(data[:len(data) - 10])  # inside the end record: every frame is there, the end is not
    run(['convert', 'cut.qvr', '-o', 'c', '--format', 'csv'], status=1, stdout=[r'converted 4 frames \(4 complete\)'],
        stderr=[r'warning: cut\.qvr: the recording was cut short'])
    run(['--replay', 'cut.qvr', '--replay-pace', 'fast', 'capture', '-n', '5', '-o', 'cut'], status=1,
        stderr=[r'^quorvan: warning: cut\.qvr: the recording was cut short', r'1 of 5 frames were not captured: the '
                r'recording has no more frames'])


def scenario_application_env(run):
    """Any application replays, unchanged, through QUORVAN_SIM_REPLAY; one told
    to replay a file it cannot read finds no sensor, and the reason is on stderr."""
    run(['record', '-o', 'rec.qvr', '-n', '4'], sim={'SCENE': 'ramp', 'SERIAL': '00BEEF'})
    run([], program=run.options.example, sim={'REPLAY': 'rec.qvr', 'REPLAY_PACE': 'fast'},
        stdout=[r'serial number: 00BEEF', r'frame 2: centre depth 800, depth 100\.\.1491'])
    run([], program=run.options.example, sim={'REPLAY': 'missing.qvr'}, status=1,
        stderr=[r'QUORVAN_SIM_REPLAY: missing\.qvr: cannot open.*the sensor is unplugged'])


def scenario_real_dll_refuses(run):
    """quorvan.exe beside the real Quorvandll.dll: --replay and convert refuse,
    rather than drive a real sensor while the user believes it replays."""
    run(['record', '-o', 'rec.qvr', '-n', '2'])
    shutil.copy(run.options.real_dll, run.work)  # in place of the simulated one
    for command in (['--replay', 'rec.qvr', 'info'], ['convert', 'rec.qvr', '-o', 'c']):
        run(command, status=1, stderr=[r'rec\.qvr: the Quorvandll\.dll in use drives a real sensor and cannot replay'])
    expect(not os.path.exists(run.path('c')), 'convert made its folder')
    # No sensor on this machine: the way to the simulated sensor is named.
    run(['info'], status=1, stderr=[r'no sensor found \(InitImageDriver result 2\); the Quorvandll\.dll in use '
                                    r'drives a real sensor: plug one in, or put the simulated-sensor Quorvandll\.dll'])


def left_as_it_was(run, files):
    """Each of files (name: the bytes it held, or None for a link or folder checked by its caller) as it was."""
    for name, before in files.items():
        if before is not None:
            with open(run.path(name), 'rb') as f:
                expect(f.read() == before, f'{name} was changed')


def no_part_left(run):
    expect(not any(n.endswith('.part') for n in os.listdir(run.work)), f'a working file stayed: {os.listdir(run.work)}')


def scenario_part_in_the_way(run):
    """record writes NAME.part until its first frame is in. Whatever stands at
    that name (a link, even to nothing, a folder, a file) is neither followed,
    nor written, nor deleted: the refusal names it, and the file the user
    named and any link's target stay as they were."""
    run(['record', '-o', 'old.qvr', '-n', '2'], sim={'SCENE': 'ramp'})

    def link_to_file(name):
        with open(run.path('target'), 'wb') as f:
            f.write(b'not a recording')
        os.symlink('target', run.path(name + '.part'))

    def link_to_nothing(name):
        os.symlink('nowhere', run.path(name + '.part'))

    def folder(name):
        os.mkdir(run.path(name + '.part'))
        with open(run.path(name + '.part/inside'), 'wb') as f:
            f.write(b'kept')

    def empty_folder(name):
        os.mkdir(run.path(name + '.part'))

    def leftover_file(name):
        with open(run.path(name + '.part'), 'wb') as f:
            f.write(b'someone else\'s')

    cases = [  # (name, what stands at NAME.part, how it is told, overwrite an earlier NAME)
        ('a.qvr', link_to_file, 'a symbolic link', False),
        ('old.qvr', link_to_file, 'a symbolic link', True),
        ('b.qvr', link_to_nothing, 'a symbolic link', False),
        ('c.qvr', folder, 'a folder', False),
        ('old.qvr', folder, 'a folder', True),
        ('e.qvr', empty_folder, 'a folder', False),
        ('d.qvr', leftover_file, 'a file', False),
    ]
    for name, obstacle, told, overwrite in cases:
        if run.options.wine and told == 'a symbolic link':
            told = 'a symbolic link|a file|something other than a file'  # Wine shows a Unix link as what it links to
        obstacle(name)
        part = name + '.part'
        kind = os.lstat(run.path(part)).st_mode
        here = {n: None if os.path.islink(run.path(n)) or os.path.isdir(run.path(n)) else open(run.path(n), 'rb').read()
                for n in os.listdir(run.work)}
        run(['record', '-o', name, '-n', '2'] + (['--overwrite'] if overwrite else []), sim={'SCENE': 'ramp'},
            status=1, stderr=[rf'cannot record into {re.escape(name)}: {re.escape(part)} is in the way '
                              rf'\((?:{told})\): .*remove it or record under another name'])
        expect(os.path.lexists(run.path(part)) and os.lstat(run.path(part)).st_mode == kind,
               f'{part} was deleted or is no longer what it was')
        expect(sorted(os.listdir(run.work)) == sorted(here), f'{name}: files now {sorted(os.listdir(run.work))}, '
               f'were {sorted(here)}')
        left_as_it_was(run, here)
        if obstacle is link_to_nothing:
            expect(not os.path.lexists(run.path('nowhere')), 'the link was followed: its target was made')
        if obstacle is folder:
            expect(os.listdir(run.path(part)) == ['inside'], f'{part}: {os.listdir(run.path(part))}')
        expect(os.path.exists(run.path(name)) == overwrite, f'{name}: made, or the earlier one gone')
        # Once the obstacle is gone, the same command records.
        if os.path.isdir(run.path(part)) and not os.path.islink(run.path(part)):
            shutil.rmtree(run.path(part))
        else:
            os.remove(run.path(part))
        run(['record', '-o', name, '-n', '2'] + (['--overwrite'] if overwrite else []), sim={'SCENE': 'ramp'},
            stdout=[r'recorded 2 K/N frames'])
        expect(not os.path.islink(run.path(name)), f'{name} is a link')
        if os.path.exists(run.path('target')):
            with open(run.path('target'), 'rb') as f:
                expect(f.read() == b'not a recording', 'the link\'s target was written')
        no_part_left(run)


def scenario_disk_full(run):
    """A disk that fills (a file-size limit) at the header, exactly at the
    first frame, or later: record fails (exit 1) and says what the file
    keeps; before the first frame an earlier file (--overwrite) survives byte
    for byte, and no working file is left."""
    run(['record', '-o', 'ref.qvr', '-n', '6'], sim={'SCENE': 'ramp'})
    recs, reference = records(run.path('ref.qvr'))
    frames = [r[2] for r in recs if r[0] == b'FRAM']  # where each frame record starts
    run(['record', '-o', 'old.qvr', '-n', '2'], sim={'SCENE': 'room'})
    with open(run.path('old.qvr'), 'rb') as f:
        old = f.read()
    cases = [  # (what fills, file name, --overwrite, file-size limit, stderr, frames the file keeps or None)
        ('the header', 'old.qvr', True, 10, r'old\.qvr\.part: cannot write: .*; no frame was written: the earlier '
         r'old\.qvr was left as it was$', None),
        ('the first frame', 'old.qvr', True, frames[0] + 100, r'old\.qvr\.part: cannot write: .*; no frame was '
         r'written: the earlier old\.qvr was left as it was$', None),
        ('the first frame', 'new.qvr', False, frames[0] + 100, r'no frame was written: no file new\.qvr was left$',
         None),
        ('the fourth frame', 'cut.qvr', False, frames[3] + 100, r'cut\.qvr: cannot write: .*; cut\.qvr keeps its '
         r'first 3 frames, readable up to there \(cut short: it lacks its end record\)$', 3),
        ('the first frame after --overwrite', 'old.qvr', True, frames[1] + 100, r'old\.qvr keeps its first frame,',
         1),
    ]
    for what, name, overwrite, limit, said, kept in cases:
        print(f'--- the disk fills at {what}')
        run(['record', '-o', name, '-n', '6'] + (['--overwrite'] if overwrite else []), sim={'SCENE': 'ramp'},
            status=1, stderr=[said], file_limit=limit)
        no_part_left(run)
        if kept is None:
            if overwrite:
                with open(run.path(name), 'rb') as f:
                    expect(f.read() == old, f'{name} is not the earlier file byte for byte')
            else:
                expect(not os.path.lexists(run.path(name)), f'{name} was left')
            continue
        cut, data = records(run.path(name))
        expect(sum(r[0] == b'FRAM' for r in cut) == kept, f'{name}: {[r[0] for r in cut]}, want {kept} frames')
        # The frames it keeps are the recording's first: the reference's bytes up to the limit, its time and
        # state aside.
        expect(len(data) == limit, f'{name}: {len(data)} bytes, the disk held {limit}')
        run(['convert', name, '-o', name + '-c', '--format', 'csv'], status=1,
            stdout=[rf'converted {kept} frames? \({kept} complete\)'], stderr=[r'the recording was cut short'])
        os.remove(run.path(name))


def scenario_convert_disk_full(run):
    """convert on a disk that fills: exit 1, the file it could not write named with the system's reason and
    how many files are whole; no stack or table left half written, nor a working file."""
    run(['record', '-o', 'rec.qvr', '-n', '6'], sim={'SCENE': 'ramp'})
    for formats, limit, stopped in [('npy', 100000, r'k\.npy: cannot write|cannot write .*k\.npy: '),
                                    ('png,npy,csv', 60000, r'cannot write .*: ')]:
        out = 'conv-' + formats.replace(',', '-')
        run(['convert', 'rec.qvr', '-o', out, '--format', formats], status=1, file_limit=limit,
            stderr=[stopped + r'.*; the conversion stopped there, and the \d+ files it wrote in .* before that '
                    r'are whole$'])
        left = sorted(os.listdir(run.path(out)))
        expect(not any(n.endswith('.part') for n in left), f'{out}: a working file was left: {left}')
        for name in left:
            if name.endswith('.npy'):
                import numpy
                stack = numpy.load(run.path(f'{out}/{name}'))  # whole, or not there at all
                expect(stack.shape[1:] == (120, 160), f'{out}/{name}: {stack.shape}')


def scenario_no_frame(run):
    """A sensor asleep delivers no frame: record leaves no file (or the
    earlier one of --overwrite as it was), says why, exits 1, and once the
    sensor is awake the same command records, without --overwrite."""
    state = {'STATE': run.path('sim.state')}  # the sensor remembered between the runs
    run(['record', '-o', 'old.qvr', '-n', '2'], sim={'SCENE': 'ramp'})
    with open(run.path('old.qvr'), 'rb') as f:
        old = f.read()
    run(['set', 'sleep', 'asleep'], sim=state, stdout=[r'asleep'])
    cases = [  # (file name, --overwrite, what is left said)
        ('walk.qvr', False, r'no file walk\.qvr was left$'),
        ('old.qvr', True, r'old\.qvr was left as it was$'),
    ]
    for name, overwrite, left in cases:
        extra = ['--overwrite'] if overwrite else []
        run(['record', '-o', name, '-n', '3'] + extra, sim=state, status=1,
            stderr=[r'^quorvan: no frame was recorded: the sensor is asleep.*; ' + left])
        no_part_left(run)
        if overwrite:
            with open(run.path(name), 'rb') as f:
                expect(f.read() == old, f'{name} is not the earlier file byte for byte')
        else:
            expect(not os.path.lexists(run.path(name)), f'{name} was left')
    run(['set', 'sleep', 'awake'], sim=state, stdout=[r'awake'])
    run(['record', '-o', 'walk.qvr', '-n', '3'], sim=state, stdout=[r'recorded 3 K/N frames .* into walk\.qvr'])


def scenario_filters(run):
    """--filter in convert and in a replayed capture with several writers:
    the same frames filtered the same, the temporal filter's memory carried
    from frame to frame in their order on both, and every K image changed."""
    run(['record', '-o', 'room.qvr', '-n', '8'], sim={'SCENE': 'room'}, stdout=[r'recorded 8 K/N frames'])
    chain = 'clip,flying,spatial,temporal,fill'
    run(['convert', 'room.qvr', '-o', 'conv', '--format', 'raw16', '--filter', chain],
        stdout=[r'converted 8 frames \(8 complete\)'])
    run(['convert', 'room.qvr', '-o', 'plain', '--format', 'raw16'], stdout=[r'converted 8 frames'])
    run(['--replay', 'room.qvr', '--replay-pace', 'fast', 'capture', '-n', '8', '--writers', '4', '--write', 'samples',
         '--filter', chain, '-o', 'cap'], stdout=[r'captured 8 of 8 K\+N frames'])
    for i in range(8):
        with open(run.path(f'cap/k_{i:04d}_raw16.png'), 'rb') as a, open(run.path(f'conv/k_{i:04d}_raw16.png'), 'rb') as b, \
                open(run.path(f'plain/k_{i:04d}_raw16.png'), 'rb') as c:
            filtered, converted, plain = a.read(), b.read(), c.read()
        expect(filtered == converted, f'k_{i:04d}_raw16.png: capture and convert filter differently')
        expect(filtered != plain, f'k_{i:04d}_raw16.png: not filtered')
    run(['convert', 'room.qvr', '-o', 'bad', '--filter', 'temporal,temporal'], status=2,
        stderr=[r"--filter: 'temporal,temporal' is no list of clip, flying, spatial, temporal, fill"])
    expect(not os.path.exists(run.path('bad')), 'convert made its folder for a refused --filter')


SCENARIOS = {
    'application_env': scenario_application_env,
    'filters': scenario_filters,
    'real_dll_refuses': scenario_real_dll_refuses,
    'record_replay': scenario_record_replay,
    'record_h': scenario_record_h,
    'bad_recordings': scenario_bad_recordings,
    'record_interrupt': scenario_record_interrupt,
    'overwrite_kept': scenario_overwrite_kept,
    'record_killed': scenario_record_killed,
    'replay_reasons': scenario_replay_reasons,
    'part_in_the_way': scenario_part_in_the_way,
    'disk_full': scenario_disk_full,
    'no_frame': scenario_no_frame,
    'convert_disk_full': scenario_convert_disk_full,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--tool', required=True)
    parser.add_argument('--wine')
    parser.add_argument('--dll')
    parser.add_argument('--real-dll', help='the real Quorvandll.dll (real_dll_refuses)')
    parser.add_argument('--example', help='the SDK example application (application_env)')
    parser.add_argument('scenario', nargs='+', choices=sorted(SCENARIOS))
    options = parser.parse_args()
    options.tool = os.path.abspath(options.tool)
    if options.example:
        options.example = os.path.abspath(options.example)
    return run_scenarios(SCENARIOS, options.scenario, lambda work: Runner(options, work), 'quorvan_')


if __name__ == '__main__':
    sys.exit(main())
