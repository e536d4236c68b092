#!/usr/bin/env python3
"""Runs the built quorvan tool as a user would and checks what it prints, its
exit status and the files it writes (decoded here with zlib alone, so that a
fault of the tool's PNG writer cannot hide behind the same decoder).

    tool_checks.py --tool build/x/bin/quorvan SCENARIO
    tool_checks.py --tool build/w/bin/quorvan.exe --wine wine --dll build/w/simulated/Quorvandll.dll SCENARIO

On Linux the simulated sensor is set up with --scene and --fault; under Wine
quorvan.exe runs from a folder of its own beside a copy of the simulated-sensor
DLL, set up through QUORVAN_SIM_SCENE and QUORVAN_SIM_FAULTS.
"""
import argparse
import csv
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

# The ramp scene of the simulated sensor, as the library decodes it.
def ramp_k(row, col):
    return 100 + 8 * col + row

def ramp_n(row, col):
    return 2 * ((col + 2 * row) % 128)

def ramp_h(row, col):
    return (3 * col + row) % 1024


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def read_png(path):
    """Returns (width, height, bit depth, colour type, rows of samples)."""
    with open(path, 'rb') as f:
        data = f.read()
    expect(data[:8] == b'\x89PNG\r\n\x1a\n', f'{path}: no PNG signature')
    pos, idat, header, seen_end = 8, b'', None, False
    while pos < len(data):
        (length,) = struct.unpack('>I', data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])
        expect(zlib.crc32(kind + body) == crc, f'{path}: bad CRC of {kind!r}')
        if kind == b'IHDR':
            header = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat += body
        elif kind == b'IEND':
            seen_end = True
            break
        pos += 12 + length
    expect(header is not None and seen_end, f'{path}: IHDR or IEND missing')
    width, height, depth, colour, _, _, interlace = header
    expect(interlace == 0, f'{path}: interlaced')
    channels = {0: 1, 2: 3}[colour]
    bpp = channels * depth // 8
    stride = width * bpp
    raw = zlib.decompress(idat)
    expect(len(raw) == height * (stride + 1), f'{path}: {len(raw)} bytes of image data')
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            else:
                expect(kind == 0, f'{path}: filter {kind}')
        prev = line
        if depth == 16:
            rows.append(list(struct.unpack(f'>{width * channels}H', bytes(line))))  # most significant byte first
        else:
            rows.append(list(line))
    return width, height, depth, colour, rows


def check_samples(path, width, height, formula):
    w, h, depth, colour, rows = read_png(path)
    expect((w, h, depth, colour) == (width, height, 16, 0),
           f'{path}: {w} x {h}, {depth} bits, colour type {colour}; want {width} x {height} 16-bit grey')
    for r in range(height):
        for c in range(width):
            expect(rows[r][c] == formula(r, c),
                   f'{path}: sample (row {r}, col {c}) is {rows[r][c]}, the scene has {formula(r, c)}')


def check_picture(path, width, height, min_colours):
    w, h, depth, colour, rows = read_png(path)
    expect(depth == 8 and colour == 2, f'{path}: not an 8-bit RGB picture')
    expect(width is None or w == width, f'{path}: {w} wide, want {width}')
    expect(w >= 640, f'{path}: {w} wide, want at least 640')
    expect(h == height, f'{path}: {h} high, want {height}')
    colours = {tuple(row[i:i + 3]) for row in rows[::7] for i in range(0, len(row), 21)}
    expect(len(colours) >= min_colours, f'{path}: only {len(colours)} colours')
    return rows


def check_k_picture(path):
    rows = check_picture(path, None, 40 + 480 + 16, 30)
    # The ramp grows to the right and downwards: the image's left and right
    # ends differ, and so do the top and the bottom of the scale bar.
    expect(rows[60][20:23] != rows[60][640:643], f'{path}: left and right of the depth image look the same')


def capture_files(out, kind, frames):
    names = set(os.listdir(out))
    images = {'kn': 'kn', 'k': 'k', 'h': 'h'}[kind]
    want = {'frames.csv', 'capture.json'}
    for i in range(frames):
        for image in images:
            want |= {f'{image}_{i:04d}.png', f'{image}_{i:04d}_raw16.png'}
    expect(names == want, f'files in {out}: {sorted(names)}; want {sorted(want)}')


# Each scenario: the command line (with {out} for a fresh folder), the scene
# and faults of the simulated sensor, the exit status, patterns that stdout and
# stderr must hold, and a check of the files. Unless it says clock='real', the
# simulator runs on its virtual clock, so that no scenario really waits.
SCENARIOS = {
    'info': dict(args=['info'], status=0,
                 stdout=[r'library version +\d+\.\d+\.\d+\n', r'serial number +[0-9A-F]{6}\n', r'sleep mode +awake \(0\)',
                         r'speed mode +20 frames per second \(20\)', r'frequency mode +mode 0 \(0\)']),
    'capture_kn': dict(args=['capture', '--frames', '3', '--kind', 'kn', '--out', '{out}/new/nested'], scene='ramp',
                       status=0, stdout=[r'captured 3 of 3 K\+N frames', r'failures: none',
                                         r"K pictures' scale: 0 to 1500 K units",
                                         r'wrote 12 pictures and samples, frames.csv and capture.json to .*nested'],
                       check='kn'),
    'capture_k': dict(args=['capture', '-n', '2', '-k', 'k', '--range', '100:1500', '-o', '{out}/k'], scene='ramp',
                      status=0, stdout=[r'captured 2 of 2 K frames', r"K pictures' scale: 100 to 1500 K units"], check='k'),
    'capture_h': dict(args=['capture', '--frames', '2', '--kind', 'h', '--out', '{out}/h'], scene='ramp', status=0,
                      stdout=[r'captured 2 of 2 H frames', r'wrote 4 pictures'], check='h'),
    # As a user runs it: the real clock, the room scene, the default speed.
    'capture_room': dict(args=['capture', '--frames', '5', '--out', '{out}/room', '--prefix', 'room'], clock='real',
                         status=0, stdout=[r'captured 5 of 5 K\+N frames in [0-9.]+ s: [0-9.]+ frames per second',
                                           r'losses: none', r'wrote 20 pictures']),
    'info_unreadable': dict(args=['info'], faults='reg=0x7022', status=1,
                            stdout=[r'sleep mode +unknown.*\(Sleepmode result 4\)', r'speed mode +20 frames per second'],
                            stderr=[r'did not answer every query',
                                    r'the sleep mode is unknown \(the register 0x51:0x7022 could not be read\): the '
                                    r'sensor does not answer register reads']),
    # Frames that do not come, and a mode that is unknown, say why: from the
    # sleep register, the sensor's silence, registers off the mode's table.
    'capture_asleep': dict(before=[['set', 'sleep', 'asleep']], args=['capture', '-n', '2', '-o', '{out}/a'], status=1,
                           stdout=[r'2 x the frame did not arrive within 200 ms \(GetImageKN result 1\): the sensor '
                                   r'is asleep'],
                           stderr=[r'2 of 2 frames were not captured: the sensor is asleep.*; wake it: .*\(quorvan '
                                   r'set sleep awake\) \(GetImageKN result 1: the frame did not arrive within '
                                   r'200 ms\)'],
                           check='empty', records=[(1, 'failed')] * 2),
    'capture_silent': dict(args=['capture', '-n', '2', '-o', '{out}/s'], faults='code=read-frame,code=register-result',
                           status=1, stderr=[r'2 of 2 frames were not captured: the sensor does not answer register '
                                             r'reads'], check='empty', records=[(1, 'failed')] * 2),
    'info_off_table': dict(before=[['reg', 'write', '0x50', '0x0000', '0x33']], args=['info'], status=1,
                           stdout=[r'speed mode +unknown'],
                           stderr=[r'^quorvan: the speed mode is unknown \(0x51:0x0000 = 0x33, 0x51:0x148C = 0x13, '
                                   r'.*\): the sensor answered, but its registers hold values that are in no row of '
                                   r"the mode's table; set the mode again, or load the default parameters"],
                           stderr_not=[r'did not answer']),
    'out_is_file': dict(args=['capture', '--frames', '1', '--out', '{out}/blocker/sub'], prepare='blocker', status=1,
                        stderr=[r'output folder .*blocker.sub cannot be used: .*(Not a directory|not a folder)']),
    # On a terminal: the progress bar with its rate, redrawn in place on stderr.
    'progress_tty': dict(args=['capture', '--frames', '4', '--kind', 'h', '--out', '{out}/p'], tty=True, status=0,
                         stderr=[r'\r\[#{32}\] 4/4 +[0-9.]+ fps  queue \d+ *\n'],
                         stdout=[r'captured 4 of 4 H frames']),
    # The simulated-sensor DLL (under Wine) is in use: no advice to put it in place.
    'no_sensor': dict(args=['info'], faults='absent', status=1,
                      stderr=[r'no sensor found \(InitImageDriver result 2\)\n'], stderr_not=[r'real sensor']),
    'frame_timeout': dict(args=['capture', '--frames', '3', '--out', '{out}/t'], faults='code=0x222028', status=1,
                          stdout=[r'captured 0 of 3', r'3 x the frame did not arrive within 200 ms \(GetImageKN result 1\)'],
                          stderr=[r'3 of 3 frames were not captured: the frame did not arrive within 200 ms '
                                  r'\(GetImageKN result 1\)'], check='empty', records=[(1, 'failed')] * 3),
    'damaged_frame': dict(args=['capture', '--frames', '8', '--kind', 'h', '--out', '{out}/d'], faults='untag=5',
                          # Each count says what it counts: frames written, frames the driver
                          # handed over, image calls.
                          status=1, stdout=[r'captured 0 of 8 H frames \(complete and written\)',
                                            r'5 x the frame arrived damaged', r'5 were read, complete or damaged',
                                            r'stopped after 5 image calls: 5 frames failed in a row'],
                          stderr=[r'8 of 8 frames were not captured: .*\(GetImageH result 3\)'], check='empty',
                          records=[(3, 'failed')] * 5),
    'readback': dict(args=['set', 'speed', '30'], faults='nowrite=0x148C', status=1,
                     stderr=[r'the speed mode was written but did not read back \(ChangeSpeed result 1\)']),
    'set_speed': dict(args=['set', 'speed', '30'], status=0, stdout=[r'speed mode: 30 frames per second']),
    'defaults': dict(args=['defaults'], status=0, stdout=[r'default parameters loaded: 20 frames per second']),
    'reg_read': dict(args=['reg', 'read', '0x51', '0x7022'], status=0, stdout=[r'0x51:0x7022 = 0x02 \(2\)']),
    'reg_write': dict(args=['reg', 'write', '0x50', '28706', '0x1'], status=0, stdout=[r'0x50:0x7022 <- 0x01']),
    # Scripts read one JSON object; the summary and capture.json agree.
    'info_json': dict(args=['info', '--json'], status=0, json=True,
                      stdout=[r'^\{"library_version":"\d+\.\d+\.\d+","serial_number":"1A2B3C",']),
    'capture_json': dict(args=['capture', '-n', '4', '-k', 'k', '--json', '-o', '{out}/j'], scene='ramp', status=0,
                         json=True, check='k', records=[(0, 'written')] * 4),
    # One frame gives no rate, and the summary says why.
    'one_frame': dict(args=['capture', '-n', '1', '-o', '{out}/one'], status=0,
                      stdout=[r'captured 1 of 1 K\+N frames in [0-9.]+ s; no rate: one frame arrived fresh, and a '
                              r'rate needs two\n']),
    # Two frames give the sensor's rate: the frame that was waiting in the
    # driver when the capture began is left out, not taken as the first
    # (its arrival would inflate the rate many times). Exact on the
    # simulated sensor's virtual clock.
    'rate_two_frames': dict(args=['capture', '-n', '2', '--json', '-o', '{out}/r'], status=0, json=True,
                            sensor_rate=20),
    'quiet': dict(args=['capture', '-n', '2', '--quiet', '-o', '{out}/q'], status=0, stdout=[r'^$']),
    # One run, one folder: a second capture into it is refused, then replaces
    # it with --overwrite, or goes into a new folder named by the time.
    'earlier_run': dict(args=['capture', '-o', '{out}/e'], status=0, again=True),
    # The virtual clock's sensor is faster than any writer: the queue fills,
    # and the tool says so as it happens, in the summary and in the records.
    'writers_behind': dict(args=['capture', '-n', '400', '-k', 'h', '--writers', '1', '--queue-memory', '16',
                                 '-o', '{out}/b'], scene='ramp', status=1,
                           stderr=[r'warning: the writers are slower than the sensor',
                                   r'warning: the writers are behind and the queue is full \(109 frames, 16 MiB\)',
                                   r'frames were not captured: the writers fell behind'],
                           stdout=[r'not written: \d+ complete frames: the writers fell behind and the queue '
                                   r'\(109 frames, 16 MiB\) was full']),
    'samples_only': dict(args=['capture', '-n', '2', '--write', 'samples', '-o', '{out}/s'], scene='ramp', status=0,
                         check='samples'),
    # A powered sensor keeps its registers: set, then info in the next
    # process, agree; a reset powers it off and on.
    'remembers': dict(args=['set', 'speed', '30'], status=0, stdout=[r'speed mode: 30 frames per second'],
                      then=[(['info'], 0, r'speed mode +30 frames per second'),
                            (['set', 'sleep', 'asleep'], 0, r'asleep'),
                            (['info'], 0, r'sleep mode +asleep \(1\)'),
                            (['sim', 'reset'], 0, r'powered off and on'),
                            (['info'], 0, r'speed mode +20 frames per second \(20\)')]),
    # At the sensor's fastest, with every picture written: the simulated
    # sensor's own count proves that no frame was lost (done when the
    # summary's check finds 'lost' 0 and every frame read written).
    'lossless_30fps': dict(before=[['set', 'speed', '30']],
                           args=['capture', '-n', '150', '-k', 'kn', '--json', '-o', '{out}/fast'], clock='real',
                           status=0, json=True, rate=30,
                           stderr_allowed=r'quorvan: warning: the writers are slower than the sensor'),
    # Ctrl-C (and SIGTERM) in the middle: the queued frames are written, then
    # the records and the summary; only whole files; 130 (143).
    'interrupt': dict(args=['capture', '-n', '100000', '--json', '-o', '{out}/i'], scene='ramp', clock='real',
                      interrupt=2, status=130, json=True, check='interrupted'),
    'terminate': dict(args=['capture', '-n', '100000', '--quiet', '-o', '{out}/i'], scene='ramp', clock='real',
                      interrupt=15, status=143, check='interrupted', stdout=[r'^$']),
    'usage_exit': dict(args=['capture', '--kind', 'x', '--out', '{out}/u'], status=2,
                       stderr=[r'--kind: x not in \{h,k,kn\}'], check='absent'),
    # -t: for a time on the arrivals' clock (here the simulated sensor's
    # virtual one), alone or with -n, whichever comes first.
    'capture_seconds': dict(args=['capture', '-t', '3', '-k', 'h', '--write', 'samples', '-o', '{out}/t'],
                            scene='ramp', status=0, seconds=3,
                            stdout=[r'^captured \d+ H frames in 3\.\d\d s, the 3 s asked: 20\.0 frames per second']),
    'capture_frames_first': dict(args=['capture', '-t', '5', '-n', '4', '-k', 'k', '-o', '{out}/k'], scene='ramp',
                                 status=0, stdout=[r'^captured 4 of 4 K frames in 0\.\d\d s of the 5 s asked'],
                                 check='k'),
    'capture_time_first': dict(args=['capture', '-t', '1', '-n', '1000', '-k', 'k', '--write', 'samples', '-o',
                                     '{out}/k'], scene='ramp', status=0, seconds=1,
                               stdout=[r'^captured \d+ K frames in 1\.\d\d s, the 1 s asked \(before the 1000 '
                                       r'frames asked\)']),
    # A disk that refuses more (a file-size limit: writes fail with "File too
    # large"): the summary, capture.json and the exit status say exactly what
    # was written and what was not, and the files agree.
    'full_pictures': dict(args=['capture', '-n', '40', '-o', '{out}/f'], fsize=20000, status=1,
                          stdout=[r'failures: none of the image calls; writing failed',
                                  r'not written: \d+ complete frames?: the disk refused (its|their) pictures and '
                                  r'samples \(cannot write .*k_\d{4}\.png: File too large\)',
                                  r'wrote 0 pictures and samples, frames\.csv and capture\.json to '],
                          stderr=[r'^quorvan: cannot write .*k_\d{4}\.png: File too large$'], check='written'),
    'full_records': dict(args=['capture', '-t', '10', '-k', 'k', '--write', 'samples', '-o', '{out}/f'], scene='ramp',
                         fsize=4000, status=1,
                         stdout=[r'wrote \d+ pictures and samples and capture\.json to .*; frames\.csv was not '
                                 r'written\n'],
                         stderr=[r'^quorvan: cannot write .*frames\.csv: File too large$'], check='written'),
    'full_everything': dict(args=['capture', '-n', '40', '--json', '-o', '{out}/f'], fsize=100, status=1, json=True,
                            stderr=[r'^quorvan: cannot write .*k_\d{4}\.png: File too large$',
                                    r'^quorvan: cannot write .*frames\.csv: File too large$',
                                    r'^quorvan: cannot write .*capture\.json: File too large$'],
                            check='written'),
    # Point clouds too: a frame whose PLY the disk refused keeps none of its files.
    'full_ply': dict(args=['capture', '-n', '40', '--write', 'samples,ply', '-o', '{out}/f'], fsize=150000, status=1,
                     stdout=[r'the disk refused (its|their) samples and point clouds \(cannot write .*k_\d{4}\.'
                             r'(ply|png): File too large\)'],
                     stderr=[r'^quorvan: cannot write .*k_\d{4}\.(ply|png): File too large$'], check='written'),
    # Points need a K image, and a calibration is for points alone.
    'ply_of_h': dict(args=['capture', '-k', 'h', '--write', 'ply', '-o', '{out}/u'], status=2,
                     stderr=[r'^quorvan: --write ply makes point clouds of K frames, and --kind h captures none'],
                     check='absent'),
    'calibration_without_ply': dict(args=['capture', '--calibration', 'c.yaml', '-o', '{out}/u'], status=2,
                                    stderr=[r'^quorvan: --calibration is the camera of the points of --write ply'],
                                    check='absent'),
    # --filter runs on each K image before it is written: on a clean plane
    # clip and hole filling leave every sample as it was; on the room,
    # flying-pixel removal empties samples along its depth edges. Each
    # compared with the same capture without --filter; capture.json lists them.
    'filter_clean_plane': dict(args=['capture', '-n', '2', '-k', 'k', '--write', 'samples', '--filter', 'clip,fill',
                                     '-o', '{out}/f'], scene='plane', status=0, check='filtered', filtered='same'),
    'filter_room_edges': dict(args=['capture', '-n', '2', '-k', 'kn', '--write', 'samples,pictures', '--filter',
                                    'flying', '-o', '{out}/f'], scene='room', status=0, check='filtered',
                              filtered='fewer'),
    'filter_unknown': dict(args=['capture', '--filter', 'clip,smooth', '-o', '{out}/u'], status=2,
                           stderr=[r"^quorvan: --filter: 'clip,smooth' is no list of clip, flying, spatial, "
                                   r"temporal, fill, each at most once"], check='absent'),
    'filter_of_h': dict(args=['capture', '-k', 'h', '--filter', 'clip', '-o', '{out}/u'], status=2,
                        stderr=[r'^quorvan: --filter filters K images, and --kind h captures none'], check='absent'),
    # The same in a folder the user made: it stays, as it was.
    'full_users_folder': dict(args=['capture', '-n', '40', '-o', '{out}/mine'], fsize=100, prepare='mine', status=1,
                              stdout=[r'wrote no file to .*mine; frames\.csv and capture\.json were not written\n'],
                              check='written'),
    # No sensor: the folder the run made for the capture goes again.
    'no_sensor_folder': dict(args=['capture', '-o', '{out}/e1'], faults='absent', status=1,
                             stderr=[r'^quorvan: no sensor found'], check='absent'),
}


def run_on_terminal(command, cwd, env):
    """Runs with stderr, where the progress bar goes, on a pseudo-terminal
    (stdout stays a pipe)."""
    import pty
    master, slave = pty.openpty()
    # No newline translation, so that the bar's carriage returns show as sent.
    import termios
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO once the program has closed the terminal
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    stdout = process.stdout.read().decode()
    process.wait(timeout=240)
    return subprocess.CompletedProcess(command, process.returncode, stdout, b''.join(chunks).decode())


def read_records(out):
    with open(os.path.join(out, 'frames.csv'), newline='') as f:
        rows = list(csv.reader(f))
    expect(rows[0] == ['frame', 'kind', 'result', 'status', 'arrival_s', 'wall_clock', 'wait_ms', 'fresh',
                       'delivered_bytes'], f'header {rows[0]}')
    return rows[1:]


def name_of(s):
    return next(k for k, v in SCENARIOS.items() if v is s)


def check_run_folder(out, s, options, shown):
    """No temporary file is left; frames.csv has one line a frame and agrees
    with capture.json; the summary on stdout (--json) is capture.json."""
    names = os.listdir(out)
    expect(not [n for n in names if n.endswith('.part')], f'temporary files left: {names}')
    if 'capture.json' not in names:
        return
    with open(os.path.join(out, 'capture.json')) as f:
        summary = json.load(f)
    if shown is not None:
        expect(shown == summary, 'the summary on stdout differs from capture.json')
    if 'frames.csv' not in names:
        # A disk that refused it (check_written): capture.json says so.
        expect(not summary['written']['frames_csv'], 'no frames.csv, yet capture.json says it was written')
        return
    rows = read_records(out)
    expect([int(r[0]) for r in rows] == list(range(len(rows))), 'frames.csv: frames not numbered 0, 1, ...')
    expect(len(rows) == summary['frames']['grabbed'], f'{len(rows)} records, {summary["frames"]["grabbed"]} grabbed')
    expect(all(r[1] == summary['kind'] for r in rows), 'frames.csv: a frame of another kind')
    written = sum(1 for r in rows if r[3] == 'written')
    expect(written == summary['frames']['written'], 'frames.csv and capture.json disagree on frames written')
    arrivals = [float(r[4]) for r in rows]
    expect(arrivals == sorted(arrivals), 'arrival times go back')
    for r in rows:
        expect(re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z', r[5]), f'wall clock {r[5]}')
    fresh = sum(1 for r in rows if r[7] == '1')
    expect(fresh == summary['rate_fresh_frames'], f'{fresh} fresh frames in frames.csv, capture.json says '
           f'{summary["rate_fresh_frames"]}')
    expect((summary['rate_fps'] is None) == (fresh < 2), f'rate {summary["rate_fps"]} from {fresh} fresh frames')
    if 'sensor_rate' in s:
        # The tool's clock under Wine is not the simulated DLL's virtual
        # clock: it cannot see the pauses, so it must give no rate rather
        # than an inflated one (it gave thousands).
        rate = summary['rate_fps']
        if options.wine:
            expect(rate is None, f'rate {rate} on a clock that cannot follow the sensor\'s')
        else:
            expect(rate is not None and abs(rate - s['sensor_rate']) < 0.01 and fresh == 2,
                   f'rate {rate} from {fresh} fresh frames, the sensor sends {s["sensor_rate"]}')
            expect(summary['frames']['waiting_at_start_left_out'] == 1, 'no frame was waiting at the start')
    if name_of(s) == 'writers_behind':
        full = sum(1 for r in rows if r[3] == 'queue-full')
        expect(full == summary['frames']['not_written_queue_full'] > 0, f'{full} records of frames not written')
        expect(written + full == len(rows), 'every frame is written or recorded as dropped')
    if 'records' in s:
        expect([(int(r[2]), r[3]) for r in rows] == s['records'], f'records: {rows}')
    expect(summary['tool']['name'] == 'quorvan' and re.fullmatch(r'\d+\.\d+\.\d+', summary['library_version']), 'versions')
    # The verdict, as the exit status and stderr give it; a signal's stop is no error.
    expect(summary['exit_status'] == s['status'], f'exit_status {summary["exit_status"]}, the tool exited {s["status"]}')
    expect((summary['error'] is None) == (s['status'] in (0, 130, 143)), f'error: {summary["error"]}')
    if 'rate' in s:
        expect(options.slow or abs(summary['rate_fps'] - s['rate']) < 0.5,
               f'rate {summary["rate_fps"]}, want {s["rate"]}')
        expect(summary['modes_at_start']['speed'] == s['rate'], 'the speed set before did not last')
    if s.get('interrupt'):
        expect(summary['stop']['reason'] == 'stopped' and summary['stop']['signal'] == s['interrupt'],
               f'stop: {summary["stop"]}')
        expect(summary['frames']['written'] == summary['frames']['complete'] > 0, 'queued frames not written')
    if s['status'] == 0:
        # With -t alone no number is asked: every image call is then a frame.
        asked = summary['frames']['asked']
        if 'seconds' in s:
            asked = summary['frames']['grabbed']
        expect(summary['frames']['written'] == asked, 'not every frame written')
        # On Linux through the simulator's C interface, under Wine through
        # the counts the simulated-sensor DLL publishes.
        losses = summary['losses']
        expect(losses['source'] == 'simulator', f'losses: {losses}')
        # A sanitizer build renders the simulated scene so slowly that on
        # the real clock the sensor may replace a frame during a read.
        if not (options.slow and s.get('clock') == 'real'):
            expect(losses['lost'] == 0, f'losses: {losses}')
        expect(losses['read'] == summary['frames']['complete'], f'frames read {losses["read"]}, '
               f'complete {summary["frames"]["complete"]}')
        expect(losses['produced'] == losses['read'] + losses['replaced_unread'], f'losses: {losses}')


def run_interrupted(command, work, env, signal_number, out):
    """Starts a long capture, stops it with the signal once some frames are
    written, and returns what it printed."""
    import signal
    import time
    process = subprocess.Popen(command, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if os.path.isdir(out) and sum(n.endswith('_raw16.png') for n in os.listdir(out)) >= 8:
            break
        time.sleep(0.05)
    process.send_signal(signal.SIGINT if signal_number == 2 else signal.SIGTERM)
    stdout, stderr = process.communicate(timeout=60)
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)


def check_written(out, summary):
    """What the summary says was and was not written is what stands in the
    folder, each file whole; every frame frames.csv calls written has its
    files and no other frame has any. A folder the run made and left empty
    is gone."""
    names = set(os.listdir(out)) if os.path.isdir(out) else set()
    expect(not [n for n in names if n.endswith('.part')], f'temporary files left: {sorted(names)}')
    pngs = {n for n in names if n.endswith('.png') or n.endswith('.ply')}
    written, missing = summary['written'], summary['not_written']
    expect(len(pngs) == written['pictures_and_samples'], f'{len(pngs)} pictures and samples in {out}, the summary '
           f'says {written["pictures_and_samples"]}')
    for key, name in (('frames_csv', 'frames.csv'), ('capture_json', 'capture.json')):
        expect((name in names) == written[key], f'{name}: in the folder {name in names}, written {written[key]}')
        expect((key in missing) == (not written[key]) and (written[key] or 'File too large' in missing[key]),
               f'not_written: {missing}')
    expect(summary['files'] == len(pngs) + written['frames_csv'] + written['capture_json'],
           f'files {summary["files"]}')
    failed = summary['frames']['not_written_write_failed']
    expect(('pictures_and_samples' in missing) == (failed > 0), f'not_written: {missing}')
    expect(summary['exit_status'] == 1 and summary['error'], f'verdict: {summary["exit_status"]}, {summary["error"]}')
    if 'frames.csv' in names:
        outputs = {'all': ('.png', '_raw16.png'), 'pictures': ('.png',), 'samples': ('_raw16.png',), 'ply': ()}
        ends = [end for item in summary['outputs'].split(',') for end in outputs[item]]
        for r in read_records(out):
            files = {f'{image}_{int(r[0]):04d}{end}' for image in r[1] for end in ends}
            if 'ply' in summary['outputs'].split(','):
                files.add(f'k_{int(r[0]):04d}.ply')
            if r[3] == 'written':
                expect(files <= names, f'frame {r[0]} is written, but {sorted(files - names)} are missing')
            else:
                expect(not (files & names), f'frame {r[0]} is {r[3]}, yet has {sorted(files & names)}')


def check_seconds(out, summary, seconds):
    """-t: no number asked, the time asked in capture.json; every image call
    started within it, and the capture took it all."""
    expect(summary['frames']['asked'] is None or summary['frames']['asked'] > summary['frames']['grabbed'],
           f'frames asked: {summary["frames"]}')
    expect(summary['frames']['seconds_asked'] == seconds, f'seconds asked: {summary["frames"]}')
    rows = read_records(out)
    starts = [float(r[4]) - float(r[6]) / 1000 for r in rows]
    expect(max(starts) < seconds, f'an image call started at {max(starts)} s of {seconds}')
    period = 1.0 / summary['sensor_rate_fps']
    expect(float(rows[-1][4]) >= seconds - period, f'the last frame came at {rows[-1][4]} s of {seconds}')


def k_samples(folder, i):
    return [v for row in read_png(os.path.join(folder, f'k_{i:04d}_raw16.png'))[4] for v in row]


def check_filtered(make_command, args, out, want, work, env):
    """The capture of `args` with --filter, against the same without it:
    'same' samples, or 'fewer' non-zero ones in every frame (and no new ones)."""
    at = args.index('--filter')
    names = args[at + 1].split(',')
    summary = json.load(open(os.path.join(out, 'capture.json')))
    expect(summary['filters'] == names, f'capture.json: filters {summary["filters"]}, want {names}')
    plain_args = args[:at] + args[at + 2:]
    plain_args[plain_args.index('-o') + 1] += '_plain'
    done = subprocess.run(make_command(plain_args), cwd=work, env=env, capture_output=True, text=True, timeout=60)
    expect(done.returncode == 0, f'without --filter: exit {done.returncode}: {done.stderr}')
    plain = os.path.join(work, plain_args[plain_args.index('-o') + 1])
    expect(json.load(open(os.path.join(plain, 'capture.json')))['filters'] == [], 'capture.json: filters without --filter')
    frames = int(args[args.index('-n') + 1])
    for i in range(frames):
        filtered, unfiltered = k_samples(out, i), k_samples(plain, i)
        if want == 'same':
            expect(filtered == unfiltered, f'frame {i}: --filter {args[at + 1]} changed samples of a clean plane')
        else:
            kept = sum(1 for v in filtered if v)
            expect(kept < sum(1 for v in unfiltered if v), f'frame {i}: no sample removed ({kept} non-zero)')
            expect(all(f in (0, u) for f, u in zip(filtered, unfiltered)), f'frame {i}: a sample changed, not removed')


def check_whole_pictures(out):
    """Every picture of a stopped capture is whole: every frame written has all
    its files, each a complete PNG; no frame not written has any."""
    rows = read_records(out)
    names = set(os.listdir(out))
    for r in rows:
        stems = [f'{image}_{int(r[0]):04d}' for image in 'kn']
        files = {f'{stem}{end}' for stem in stems for end in ('.png', '_raw16.png')}
        if r[3] == 'written':
            expect(files <= names, f'frame {r[0]} is written, but files are missing')
            for name in files:
                with open(os.path.join(out, name), 'rb') as f:
                    data = f.read()
                expect(data[:8] == b'\x89PNG\r\n\x1a\n' and data[-12:-8] == b'\0\0\0\0' and
                       data[-8:-4] == b'IEND', f'{name} is not a whole PNG')
        else:
            expect(not (files & names), f'frame {r[0]} is {r[3]}, yet has files')
    check_samples(os.path.join(out, f'k_{int(rows[-1][0]):04d}_raw16.png'), 160, 120, ramp_k)


def check_earlier_run(command, work, env, out):
    again = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True, timeout=240)
    print(f'$ again\n{again.stdout}{again.stderr}--- exit {again.returncode}')
    expect(again.returncode == 1, f'a second capture into {out} exited with {again.returncode}')
    expect(re.search(r'holds an earlier capture \(capture\.json, frames\.csv, k_0000\.png and \d+ more\); '
                     r'nothing was written.*--overwrite.*--run-folder', again.stderr), 'refusal')
    before = os.stat(os.path.join(out, 'capture.json')).st_mtime_ns
    with open(os.path.join(out, 'k_0099.png'), 'wb') as f:
        f.write(b'left by a longer run')
    over = subprocess.run(command + ['-n', '1', '--overwrite'], cwd=work, env=env, capture_output=True, text=True,
                          timeout=240)
    expect(over.returncode == 0, f'--overwrite: exit {over.returncode}: {over.stderr}')
    expect(sorted(os.listdir(out)) == ['capture.json', 'frames.csv', 'k_0000.png', 'k_0000_raw16.png',
                                       'n_0000.png', 'n_0000_raw16.png'], f'after --overwrite: {os.listdir(out)}')
    expect(os.stat(os.path.join(out, 'capture.json')).st_mtime_ns >= before, 'capture.json not replaced')
    for _ in range(2):
        new = subprocess.run(command + ['-n', '1', '--run-folder'], cwd=work, env=env, capture_output=True, text=True,
                             timeout=240)
        expect(new.returncode == 0, f'--run-folder: exit {new.returncode}: {new.stderr}')
    runs = sorted(n for n in os.listdir(out) if n.startswith('run-'))
    expect(len(runs) == 2 and re.fullmatch(r'run-\d{8}-\d{6}', runs[0]), f'run folders: {runs}')
    for r in runs:
        expect('capture.json' in os.listdir(os.path.join(out, r)), f'{r} holds no capture')


def run(options, name):
    s = SCENARIOS[name]
    work = tempfile.mkdtemp(prefix=f'quorvan_{name}_')
    try:
        env = dict(os.environ)
        for key in list(env):
            if key.startswith('QUORVAN_SIM_'):
                del env[key]
        if s.get('clock') != 'real':
            env['QUORVAN_SIM_CLOCK'] = 'virtual'
        # A state file of the scenario's own: the simulated sensor remembers
        # between the commands of one scenario, never across scenarios.
        os.makedirs(os.path.join(work, 'state'))
        env['QUORVAN_SIM_STATE'] = os.path.join('state', 'sim.state')
        out_root = 'out' if options.wine else os.path.join(work, 'out')

        def make_command(arguments):
            arguments = [a.replace('{out}', out_root) for a in arguments]
            if options.wine:
                return [options.wine, os.path.join(work, os.path.basename(options.tool))] + arguments
            command = [options.tool] + arguments
            if 'scene' in s:
                command += ['--scene', s['scene']]
            if 'faults' in s:
                command += ['--fault', s['faults']]
            return command

        args = [a.replace('{out}', out_root) for a in s['args']]
        if options.wine:
            # The folder of the program is searched first for its DLLs.
            shutil.copy(options.tool, work)
            shutil.copy(options.dll, work)
            if 'scene' in s:
                env['QUORVAN_SIM_SCENE'] = s['scene']
            if 'faults' in s:
                env['QUORVAN_SIM_FAULTS'] = s['faults']
            env.setdefault('WINEDEBUG', '-all')
        command = make_command(s['args'])
        for before in s.get('before', []):
            done = subprocess.run(make_command(before), cwd=work, env=env, capture_output=True, text=True, timeout=240)
            print(f'$ {" ".join(before)}\n{done.stdout}{done.stderr}--- exit {done.returncode}')
            expect(done.returncode == 0, f'{" ".join(before)}: exit {done.returncode}')
        if s.get('prepare') == 'blocker':
            os.makedirs(os.path.join(work, 'out'))
            with open(os.path.join(work, 'out', 'blocker'), 'w') as f:
                f.write('a file where the tool wants a folder')
        if s.get('prepare') == 'mine':
            os.makedirs(os.path.join(work, 'out', 'mine'))
        preexec = None
        if 'fsize' in s:
            import resource
            import signal

            def preexec():
                # Writes past the limit then fail with EFBIG, as on a full disk.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (s['fsize'], s['fsize']))
        if s.get('tty'):
            result = run_on_terminal(command, work, env)
        elif s.get('interrupt'):
            result = run_interrupted(command, work, env, s['interrupt'], os.path.join(work, 'out', 'i'))
        else:
            result = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True, timeout=240,
                                    preexec_fn=preexec)
        stdout = result.stdout.replace('\r\n', '\n')
        stderr = result.stderr.replace('\r\n', '\n')
        shown = f'$ {" ".join(command)}\n--- stdout\n{stdout}--- stderr\n{stderr}--- exit {result.returncode}'
        print(shown)
        expect(result.returncode == s['status'], f'exit status {result.returncode}, want {s["status"]}')
        # A sanitizer build may lose a frame on the real clock (see --slow),
        # and says so.
        slow_real = options.slow and s.get('clock') == 'real'
        for pattern in s.get('stdout', []):
            if slow_real and pattern.startswith('losses: none'):
                continue
            expect(re.search(pattern, stdout), f'stdout lacks /{pattern}/')
        for pattern in s.get('stderr', []):
            expect(re.search(pattern, stderr, re.M), f'stderr lacks /{pattern}/')
        for pattern in s.get('stderr_not', []):
            expect(not re.search(pattern, stderr), f'stderr holds /{pattern}/')
        if s['status'] == 0 and not s.get('tty'):
            allowed = s.get('stderr_allowed', r'$^')
            # Writers slower than the frames are a matter of the machine's
            # speed (on the virtual clock frames come as fast as they are
            # read): a warning worth giving, never a verdict.
            allowed = f'({allowed})|quorvan: warning: the writers are slower'
            # A slow build (sanitizers) on the real clock may also lose a frame to the sensor.
            if slow_real:
                allowed = f'({allowed})|quorvan: warning: the sensor replaced'
            lines = [l for l in stderr.splitlines() if not re.match(allowed, l)]
            expect(not lines, 'stderr is not empty')
        expect('\r' not in stdout, 'a progress bar on stdout')
        if not s.get('tty'):
            expect('\r' not in stderr, 'progress bar drawn although stderr is no terminal')
        if s.get('json'):
            expect(stdout.count('\n') == 1, 'more than one line of JSON')
            shown_json = json.loads(stdout)

        # Nothing but the output folder may appear in the working folder.
        extra = set(os.listdir(work)) - {'out', 'state', os.path.basename(options.tool),
                                         os.path.basename(options.dll or '')}
        expect(not extra, f'files outside the output folder: {sorted(extra)}')

        out_arg = args[args.index('--out') + 1] if '--out' in args else args[args.index('-o') + 1] if '-o' in args else None
        out = os.path.join(work, out_arg) if out_arg else None
        check = s.get('check')
        if check in ('kn', 'k'):
            frames = int(args[args.index('--frames' if '--frames' in args else '-n') + 1])
            capture_files(out, check, frames)
            for i in range(frames):
                check_samples(os.path.join(out, f'k_{i:04d}_raw16.png'), 160, 120, ramp_k)
                check_k_picture(os.path.join(out, f'k_{i:04d}.png'))
                if check == 'kn':
                    check_samples(os.path.join(out, f'n_{i:04d}_raw16.png'), 160, 120, ramp_n)
                    check_picture(os.path.join(out, f'n_{i:04d}.png'), 640, 480, 20)
        elif check == 'h':
            capture_files(out, 'h', 2)
            for i in (0, 1):
                check_samples(os.path.join(out, f'h_{i:04d}_raw16.png'), 320, 240, ramp_h)
                check_picture(os.path.join(out, f'h_{i:04d}.png'), 640, 480, 20)
        elif check == 'empty':
            names = set(os.listdir(out)) if os.path.isdir(out) else None
            expect(names == {'frames.csv', 'capture.json'}, f'{out} should hold only the records: {names}')
        elif check == 'absent':
            expect(not os.path.exists(out), f'{out} was created')
        elif check == 'samples':
            expect(sorted(os.listdir(out)) == ['capture.json', 'frames.csv', 'k_0000_raw16.png', 'k_0001_raw16.png',
                                               'n_0000_raw16.png', 'n_0001_raw16.png'], f'files: {os.listdir(out)}')
        elif check == 'filtered':
            check_filtered(make_command, args, out, s['filtered'], work, env)
        elif check == 'interrupted':
            check_whole_pictures(out)
        elif check == 'written':
            summary_file = os.path.join(out, 'capture.json')
            if s.get('json'):
                summary = shown_json
            else:
                expect(os.path.exists(summary_file) or s.get('prepare') == 'mine', 'no capture.json')
                summary = json.load(open(summary_file)) if os.path.exists(summary_file) else None
            if summary is not None:
                check_written(out, summary)
            if s.get('prepare') == 'mine':
                expect(os.path.isdir(out) and not os.listdir(out), f'{out}, the user\'s folder, was removed or holds '
                       f'{os.listdir(out) if os.path.isdir(out) else None}')
            elif summary is not None and not summary['written']['capture_json']:
                removed = 'the folder, made by this run and left empty, was removed'
                expect(not os.path.exists(out) and (removed in stdout or s.get('json')),
                       f'{out}, made by the run and left empty, is still there')
        if 'seconds' in s:
            check_seconds(out, json.load(open(os.path.join(out, 'capture.json'))), s['seconds'])
        elif name == 'capture_room':
            names = sorted(n for n in os.listdir(out) if n.endswith('.png'))
            expect(len(names) == 20 and all(n.startswith('room_') for n in names), f'files: {names}')
            check_k_picture(os.path.join(out, 'room_k_0000.png'))
        if out and os.path.isdir(out):
            check_run_folder(out, s, options, shown_json if s.get('json') and args[0] == 'capture' else None)
        if s.get('again'):
            check_earlier_run(command, work, env, out)
        for then_args, then_status, then_pattern in s.get('then', []):
            then = subprocess.run(make_command(then_args), cwd=work, env=env, capture_output=True, text=True,
                                  timeout=240)
            print(f'$ {" ".join(then_args)}\n{then.stdout}{then.stderr}--- exit {then.returncode}')
            expect(then.returncode == then_status, f'{" ".join(then_args)}: exit {then.returncode}')
            expect(re.search(then_pattern, then.stdout), f'{" ".join(then_args)}: stdout lacks /{then_pattern}/')
        state = os.listdir(os.path.join(work, 'state'))
        expect(not [n for n in state if '.tmp-' in n], f'temporary state files left: {state}')
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_scenarios(scenarios, names, make_runner, prefix, skip=lambda name: None):
    """Runs each named scenario in a work folder of its own, removed after it,
    printing PASS, FAIL or SKIP (skip(name) gives the reason or None); the
    exit status of the whole."""
    failed = 0
    for name in names:
        why = skip(name)
        if why:
            print(f'SKIP {name}: {why}')
            continue
        work = tempfile.mkdtemp(prefix=f'{prefix}{name}_')
        try:
            scenarios[name](make_runner(work))
            print(f'PASS {name}')
        except (Failure, subprocess.TimeoutExpired) as e:
            print(f'FAIL {name}: {e}')
            failed += 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--tool', required=True, help='the built quorvan (or quorvan.exe)')
    parser.add_argument('--wine', help='run quorvan.exe under this Wine')
    parser.add_argument('--dll', help='the simulated-sensor Quorvandll.dll to put beside quorvan.exe')
    parser.add_argument('--slow', action='store_true',
                        help='a sanitizer build: on the real clock, losses are counted but not held against it')
    parser.add_argument('scenario', nargs='+', choices=sorted(SCENARIOS) + ['all'])
    options = parser.parse_args()
    if options.wine and not options.dll:
        parser.error('--wine needs --dll')
    options.tool = os.path.abspath(options.tool)
    names = sorted(SCENARIOS) if options.scenario == ['all'] else options.scenario
    failed = 0
    for name in names:
        try:
            run(options, name)
            print(f'PASS {name}')
        except (Failure, subprocess.TimeoutExpired) as e:
            print(f'FAIL {name}: {e}')
            failed += 1
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
