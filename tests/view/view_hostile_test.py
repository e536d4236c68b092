#!/usr/bin/python3
"""`quorvan view` against hostile and malformed requests, over raw sockets:
every safety rule of the viewer (only its own Host, only its own Origin for
changes and for the frame stream, changes only by POST, only its embedded
files, bounded requests and clients) gets its answer, a burst of mutated
requests gets 4xx answers, and the server still serves afterwards.

    view_hostile_test.py --tool build/linux/bin/quorvan
"""
import argparse
import base64
import json
import os
import random
import re
import signal
import socket
import subprocess
import shutil
import sys
import tempfile
import threading
import time

# The simulated sensor keeps its registers in the user's state file; what these
# runs change (speed, sleep) must not stay behind there.
os.environ.setdefault('QUORVAN_SIM_STATE', 'off')


class Failure(Exception):
    pass


def start_tool(tool, folders=None, preexec_fn=None):
    """Starts the viewer; `folders` is where its snapshots and recordings go."""
    extra = ['--snapshots', os.path.join(folders, 'snapshots'),
             '--recordings', os.path.join(folders, 'recordings')] if folders else []
    process = subprocess.Popen([tool, '--scene', 'ramp', 'view', '--port', '0'] + extra, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, preexec_fn=preexec_fn)
    lines = []

    def read():
        for line in process.stdout:
            lines.append(line)
    threading.Thread(target=read, daemon=True).start()
    end = time.monotonic() + 15
    while time.monotonic() < end:
        for line in lines:
            m = re.search(r'http://127\.0\.0\.1:(\d+)/', line)
            if m:
                return process, int(m.group(1)), lines
        if process.poll() is not None:
            break
        time.sleep(0.05)
    raise Failure('the tool printed no address: ' + ''.join(lines))


def exchange(port, raw, timeout=5.0):
    """Sends raw bytes; returns (status, headers, body) of the answer, or
    (None, {}, b'') when the server closed without one."""
    with socket.create_connection(('127.0.0.1', port), timeout=timeout) as s:
        try:
            s.sendall(raw)
            # Nothing more comes: a request cut short is answered at once
            # instead of after the server's time limit.
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # refused before it read everything; the answer may be there
        data = b''
        try:
            while True:
                head_end = data.find(b'\r\n\r\n')
                if head_end >= 0:
                    m = re.search(rb'\r\ncontent-length: *(\d+)', data[:head_end], re.I)
                    if m and len(data) >= head_end + 4 + int(m.group(1)):
                        break
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    m = re.match(rb'HTTP/1\.[01] (\d{3}) ', data)
    if not m:
        return None, {}, b''
    head, _, body = data.partition(b'\r\n\r\n')
    headers = {}
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        headers[name.strip().lower().decode()] = value.strip().decode(errors='replace')
    return int(m.group(1)), headers, body


def request(method, target, host, headers=(), body=b'', version='1.1'):
    lines = [f'{method} {target} HTTP/{version}']
    if host is not None:
        lines.append(f'Host: {host}')
    lines += list(headers)
    if body or method == 'POST':
        lines.append(f'Content-Length: {len(body)}')
    lines.append('Connection: close')
    return ('\r\n'.join(lines) + '\r\n\r\n').encode() + body


def ws_upgrade(host, origin=None):
    key = base64.b64encode(os.urandom(16)).decode()
    headers = ['Upgrade: websocket', 'Connection: Upgrade', f'Sec-WebSocket-Key: {key}',
               'Sec-WebSocket-Version: 13']
    if origin:
        headers.append(f'Origin: {origin}')
    return (f'GET /ws HTTP/1.1\r\nHost: {host}\r\n' + '\r\n'.join(headers) + '\r\n\r\n').encode()


def cases(port):
    """(what, raw request, expected status or None for a closed connection)."""
    own = f'127.0.0.1:{port}'
    origin = f'Origin: http://{own}'
    form = ['Content-Type: application/x-www-form-urlencoded']
    return [
        # Host: only the address it serves, so DNS rebinding reaches nothing.
        ('own Host', request('GET', '/', own), 200),
        ('localhost', request('GET', '/status.json', f'localhost:{port}'), 200),
        ('rebound name', request('GET', '/status.json', f'attacker.example:{port}'), 403),
        ('other port', request('GET', '/', f'127.0.0.1:{port + 1}'), 403),
        ('no port', request('GET', '/', '127.0.0.1'), 403),
        ('no Host', request('GET', '/', None), 400),
        ('two Hosts', request('GET', '/', own, [f'Host: {own}']), 400),
        ('HTTP/1.0 without Host', request('GET', '/', None, version='1.0'), 400),
        ('Host with user part', request('GET', '/', f'evil@127.0.0.1:{port}'), 403),
        # Changes: only by POST, only from the page's own origin.
        ('POST from own page', request('POST', '/api/set', own, [origin] + form, b'freq=0'), 200),
        ('POST without Origin', request('POST', '/api/set', own, form, b'freq=0'), 403),
        ('POST from another site', request('POST', '/api/set', own, ['Origin: http://evil.example'] + form,
                                           b'speed=15'), 403),
        ('POST from a null origin', request('POST', '/api/set', own, ['Origin: null'] + form, b'speed=15'), 403),
        ('POST from another port', request('POST', '/api/set', own, [f'Origin: http://127.0.0.1:{port + 1}'],
                                           b'speed=15'), 403),
        ('POST from https', request('POST', '/api/set', own, [f'Origin: https://{own}'], b'speed=15'), 403),
        ('two Origins', request('POST', '/api/set', own, [origin, 'Origin: http://evil.example'], b'speed=15'),
         403),
        ('change by GET', request('GET', '/api/set?speed=15', own), 405),
        ('defaults by GET', request('GET', '/api/defaults', own), 405),
        ('PUT', request('PUT', '/api/set', own, [origin], b'speed=15'), 405),
        ('DELETE', request('DELETE', '/status.json', own), 405),
        ('OPTIONS preflight', request('OPTIONS', '/api/set', own, ['Origin: http://evil.example',
                                                                   'Access-Control-Request-Method: POST']), 405),
        ('bad speed', request('POST', '/api/set', own, [origin] + form, b'speed=31'), 400),
        ('two fields', request('POST', '/api/set', own, [origin] + form, b'speed=30&freq=1'), 400),
        ('unknown setting', request('POST', '/api/set', own, [origin] + form, b'register=0x7022'), 400),
        ('bad escape', request('POST', '/api/set', own, [origin] + form, b'speed=%3'), 400),
        ('control byte', request('POST', '/api/sim', own, [origin] + form, b'fault=%00absent'), 400),
        ('unknown call', request('POST', '/api/reboot', own, [origin], b''), 404),
        ('bad fault list', request('POST', '/api/sim', own, [origin] + form, b'fault=bogus%3D1'), 200),
        # Only the embedded files; no path reaches the file system.
        ('script', request('GET', '/view.js', own), 200),
        ('HEAD', request('HEAD', '/view.css', own), 200),
        ('HEAD of the status', request('HEAD', '/status.json', own), 200),
        ('parent folders', request('GET', '/../../../../etc/passwd', own), 404),
        ('escaped parents', request('GET', '/%2e%2e/%2e%2e/etc/passwd', own), 404),
        ('backslashes', request('GET', '/..\\..\\windows\\win.ini', own), 404),
        ('double slash', request('GET', '//etc/passwd', own), 404),
        ('the source folder', request('GET', '/view_page/view.js', own), 404),
        ('absolute URL', request('GET', f'http://{own}/', own), 400),
        ('asterisk', request('OPTIONS', '*', own), 400),
        ('query on a file', request('GET', '/view.js?x=/etc/passwd', own), 200),
        # The frame stream: a WebSocket for our own page or a non-browser.
        ('stream for own page', ws_upgrade(own, f'http://{own}'), 101),
        ('stream for a program', ws_upgrade(own), 101),
        ('stream for another site', ws_upgrade(own, 'http://evil.example'), 403),
        # The origin rules of view_http_test.cpp (ViewOrigin), on the live server.
        ('stream for a null origin', ws_upgrade(own, 'null'), 403),
        ('stream for https', ws_upgrade(own, f'https://{own}'), 403),
        ('stream for another port', ws_upgrade(own, f'http://127.0.0.1:{port + 1}'), 403),
        ('stream for another name', ws_upgrade(own, f'http://localhost:{port}'), 403),
        ('stream for a trailing dot', ws_upgrade(f'localhost:{port}', f'http://localhost.:{port}'), 403),
        ('stream for a case-blind origin', ws_upgrade(f'localhost:{port}', f'HTTP://LocalHost:{port}'), 101),
        ('stream for a rebound name', ws_upgrade(f'evil.example:{port}', f'http://evil.example:{port}'), 403),
        ('stream without upgrade', request('GET', '/ws', own), 400),
        # Sizes and syntax.
        ('huge header', request('GET', '/', own, ['X-Filler: ' + 'a' * 20000]), 431),
        ('huge body', request('POST', '/api/set', own, [origin], b'speed=30&' + b'x' * 5000), 413),
        ('huge declared body', (f'POST /api/set HTTP/1.1\r\nHost: {own}\r\n{origin}\r\n'
                                'Content-Length: 99999999\r\n\r\n').encode(), 413),
        ('huge chunk', (f'POST /api/set HTTP/1.1\r\nHost: {own}\r\n{origin}\r\nTransfer-Encoding: chunked\r\n\r\n'
                        'FFFFFF\r\n' + 'a' * 3000).encode(), 413),
        ('bad chunk size', (f'POST /api/set HTTP/1.1\r\nHost: {own}\r\nTransfer-Encoding: chunked\r\n\r\n'
                            'zz\r\n').encode(), 400),
        ('two lengths', (f'POST /api/set HTTP/1.1\r\nHost: {own}\r\n{origin}\r\nContent-Length: 3\r\n'
                         'Content-Length: 4\r\n\r\nabcd').encode(), 400),
        ('negative length', (f'POST /api/set HTTP/1.1\r\nHost: {own}\r\nContent-Length: -1\r\n\r\n').encode(), 400),
        ('binary junk', bytes(range(256)) * 4, 400),
        ('no version', f'GET /\r\nHost: {own}\r\n\r\n'.encode(), 400),
        ('future version', f'GET / HTTP/9.9\r\nHost: {own}\r\n\r\n'.encode(), 400),
        ('space in target', f'GET /a b HTTP/1.1\r\nHost: {own}\r\n\r\n'.encode(), 400),
        ('header without colon', f'GET / HTTP/1.1\r\nHost: {own}\r\nBroken\r\n\r\n'.encode(), 400),
        ('bare LF lines', f'GET / HTTP/1.1\nHost: {own}\n\n'.encode(), 400),
        ('NUL in header', f'GET / HTTP/1.1\r\nHost: {own}\r\nX-A: a\0b\r\n\r\n'.encode(), 400),
        ('unknown method', request('BREW', '/', own), 405),
        # Snapshots and recordings: the same rules, and the page never names a path.
        ('snapshot by GET', request('GET', '/api/snapshot?kn=1', own), 405),
        ('snapshot without Origin', request('POST', '/api/snapshot', own, form, b'kn=1'), 403),
        ('snapshot from another site', request('POST', '/api/snapshot', own, ['Origin: http://evil.example'] + form,
                                               b'kn=1'), 403),
        ('snapshot of a frame not kept', request('POST', '/api/snapshot', own, [origin] + form, b'kn=4000000000'),
         410),
        ('snapshot naming a folder', request('POST', '/api/snapshot', own, [origin] + form,
                                             b'kn=1&folder=%2Ftmp'), 400),
        ('snapshot of no frame', request('POST', '/api/snapshot', own, [origin] + form, b''), 400),
        ('huge snapshot body', request('POST', '/api/snapshot', own, [origin] + form, b'kn=1&' + b'h' * 5000), 413),
        ('hold from another site', request('POST', '/api/hold', own, ['Origin: http://evil.example'] + form,
                                           b'kn=1'), 403),
        ('record by GET', request('GET', '/api/record/start', own), 405),
        ('record by PUT', request('PUT', '/api/record/start', own, [origin]), 405),
        ('record without Origin', request('POST', '/api/record/start', own, form, b''), 403),
        ('record from another site', request('POST', '/api/record/start', own,
                                             ['Origin: http://evil.example'] + form, b'kind=kn'), 403),
        ('record from a null origin', request('POST', '/api/record/start', own, ['Origin: null'] + form, b''), 403),
        ('record naming a path', request('POST', '/api/record/start', own, [origin] + form,
                                         b'path=%2Ftmp%2Fx.qvr'), 400),
        ('record naming a file', request('POST', '/api/record/start', own, [origin] + form,
                                         b'kind=kn&file=..%2Fx.qvr'), 400),
        ('huge record body', request('POST', '/api/record/start', own, [origin] + form, b'kind=kn&' + b'x' * 5000),
         413),
        ('stop with none running', request('POST', '/api/record/stop', own, [origin] + form, b''), 409),
        ('stop from another site', request('POST', '/api/record/stop', own, ['Origin: http://evil.example'], b''),
         403),
        ('download of no snapshot', request('GET', '/snapshots/snapshot-1/k_0001.png', own), 404),
        ('download climbing out', request('GET', '/snapshots/../../../etc/passwd', own), 404),
        ('download of a folder path', request('GET', '/snapshots/a/b/c.png', own), 404),
        ('download for another site', request('GET', '/snapshots/a/k.png', own, ['Sec-Fetch-Site: cross-site']),
         403),
        ('download by POST', request('POST', '/snapshots/a/k.png', own, [origin]), 405),
    ]


def fuzz(port, rounds, seed):
    """Mutations of a valid POST: every answer is a 4xx, a 2xx, a 101 or a
    closed connection, never a 5xx, and never a hang."""
    rng = random.Random(seed)
    own = f'127.0.0.1:{port}'
    base = request('POST', '/api/set', own, [f'Origin: http://{own}',
                                             'Content-Type: application/x-www-form-urlencoded'], b'freq=0')
    seen = {}
    for _ in range(rounds):
        data = bytearray(base)
        for _ in range(rng.randint(1, 8)):
            op = rng.randrange(4)
            at = rng.randrange(len(data))
            if op == 0:
                data[at] = rng.randrange(256)
            elif op == 1:
                del data[at:at + rng.randint(1, 8)]
            elif op == 2:
                data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            else:
                data[at:at] = rng.choice([b'\r\n', b':', b'%', b'\0', b' ', b'\r\n\r\n', b'Host: x\r\n'])
        status, _, _ = exchange(port, bytes(data), timeout=8)
        seen[status] = seen.get(status, 0) + 1
        if status is not None and status >= 500:
            raise Failure(f'a mutated request got {status}: {bytes(data)!r}')
    return seen


def check_limits(port):
    own = f'127.0.0.1:{port}'
    # Pages: at most 8 streams at once; the ninth is refused, a closed one
    # frees its place.
    streams = []
    try:
        for i in range(8):
            s = socket.create_connection(('127.0.0.1', port), timeout=5)
            s.sendall(ws_upgrade(own, f'http://{own}'))
            answer = s.recv(4096)
            if not answer.startswith(b'HTTP/1.1 101'):
                raise Failure(f'page {i + 1} of 8 was refused: {answer[:60]!r}')
            streams.append(s)
        status, _, _ = exchange(port, ws_upgrade(own, f'http://{own}'))
        if status != 503:
            raise Failure(f'a ninth page got {status}, not 503')
    finally:
        for s in streams:
            s.close()
    time.sleep(0.5)
    status, _, _ = exchange(port, ws_upgrade(own, f'http://{own}'))
    if status != 101:
        raise Failure(f'after the pages closed, a new page got {status}')

    # Connections: 32 places. When connections that sent half a request hold
    # them all, the one that has waited longest gives its place to a new
    # one, which is served.
    idle = []
    try:
        for _ in range(32):
            idle.append(socket.create_connection(('127.0.0.1', port), timeout=5))
            idle[-1].sendall(HALF_REQUEST)
            time.sleep(0.01)
        time.sleep(0.3)
        status, _, _ = exchange(port, request('GET', '/status.json', own))
        if status != 200:
            raise Failure(f'a 33rd connection beside 32 waiting ones got {status}, not 200')
        idle[0].settimeout(2)
        try:
            closed = idle[0].recv(1) == b''
        except ConnectionResetError:
            closed = True
        except socket.timeout:
            closed = False
        if not closed:
            raise Failure('the connection waiting longest kept its place')
    finally:
        for s in idle:
            s.close()
    time.sleep(0.5)
    status, _, _ = exchange(port, request('GET', '/status.json', own))
    if status != 200:
        raise Failure(f'after the idle connections closed: {status}')


def closed_within(s, seconds):
    """Whether the server closes the socket within `seconds`; what it sends
    before is read and dropped."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.settimeout(max(0.05, end - time.monotonic()))
        try:
            if s.recv(65536) == b'':
                return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False
    return False


# The start of a request that never ends.
HALF_REQUEST = b'GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n'


class Hogs:
    """A local program that holds `count` connections and opens a new one
    for each the server closes, on a thread, bounded in reopenings and time.
    Each sends nothing, half a request (half=True), or a WebSocket upgrade
    and then reads nothing (stream=True)."""

    def __init__(self, port, count, stream=False, half=False, reopen_limit=4000, seconds=60):
        self.port, self.count, self.stream, self.half = port, count, stream, half
        self.reopen_limit, self.end = reopen_limit, time.monotonic() + seconds
        self.reopened = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open(self):
        s = socket.socket()
        if self.stream:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        try:
            s.connect(('127.0.0.1', self.port))
            if self.stream:
                own = f'127.0.0.1:{self.port}'
                s.sendall(ws_upgrade(own, f'http://{own}'))
            elif self.half:
                s.sendall(HALF_REQUEST)
        except OSError:
            s.close()
            return None
        return s

    def run(self):
        import select
        sockets = [s for s in (self.open() for _ in range(self.count)) if s]
        while not self.stop.is_set() and time.monotonic() < self.end:
            if self.stream:
                # Reads nothing: the state of the connection tells when the
                # server closed it (anything but ESTABLISHED).
                time.sleep(0.05)
                gone = [s for s in sockets if s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] != 1]
            else:
                readable, _, _ = select.select(sockets, [], [], 0.05) if sockets else ([], [], [])
                gone = readable  # a waiting connection gets nothing but its close
            for s in gone:
                sockets.remove(s)
                s.close()
            while len(sockets) < self.count and self.reopened < self.reopen_limit:
                s = self.open()
                if s is None:
                    break
                sockets.append(s)
                self.reopened += 1
        for s in sockets:
            s.close()

    def __enter__(self):
        self.thread.start()
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(10)


def check_fairness(port):
    """One local program cannot lock the page out: idle connections are
    closed within seconds, a page is served while 40 idle connections are
    held and reopened, and a new page streams while 8 stream clients read
    nothing."""
    own = f'127.0.0.1:{port}'
    with socket.create_connection(('127.0.0.1', port), timeout=5) as s:
        start = time.monotonic()
        if not closed_within(s, 8):
            raise Failure('an idle connection was not closed within 8 s (the request limit is 10 s)')
        print(f'an idle connection was closed after {time.monotonic() - start:.1f} s')

    for what, half in (('idle connections', False), ('connections that sent half a request', True)):
        with Hogs(port, 40, half=half, reopen_limit=200000) as hogs:
            before = hogs.reopened
            for i in range(10):
                status, _, _ = exchange(port, request('GET', '/status.json', own), timeout=5)
                if status != 200:
                    raise Failure(f'request {i + 1} of 10 beside 40 {what} got {status}, not 200 within 5 s')
                time.sleep(0.1)
            during = hogs.reopened - before
            if hogs.reopened >= hogs.reopen_limit:
                raise Failure(f'the {what} stopped reopening before the page was done')
            print(f'10 of 10 requests served beside 40 {what}, {during} reopened meanwhile')

    with Hogs(port, 8, stream=True) as hogs:
        end = time.monotonic() + 20
        streamed, attempts = False, 0
        while not streamed and time.monotonic() < end:
            attempts += 1
            with socket.create_connection(('127.0.0.1', port), timeout=5) as s:
                s.sendall(ws_upgrade(own, f'http://{own}'))
                data = b''
                try:
                    while b'\r\n\r\n' not in data:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    if data.startswith(b'HTTP/1.1 101'):
                        # The hello, then a frame: a binary message (opcode 2).
                        while not streamed:
                            chunk = s.recv(65536)
                            if not chunk:
                                break
                            data += chunk
                            streamed = b'\x82' in data[data.find(b'\r\n\r\n') + 4:]
                except socket.timeout:
                    pass
            if not streamed:
                time.sleep(0.2)
        if not streamed:
            raise Failure(f'no new page streamed within 20 s beside 8 stream clients that read nothing '
                          f'({attempts} attempts)')
        print(f'a new page streamed after {attempts} attempts beside 8 stream clients that read nothing '
              f'({hogs.reopened} reopened)')


def check_slow_page(port):
    """A page that stops reading skips frames; the grab loop and a page that
    reads keep the sensor's rate."""
    own = f'127.0.0.1:{port}'

    def open_stream(receive_buffer=None):
        s = socket.socket()
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(5)
        s.connect(('127.0.0.1', port))
        s.sendall(ws_upgrade(own, f'http://{own}'))
        head = b''
        while b'\r\n\r\n' not in head:
            head += s.recv(1)
        if not head.startswith(b'HTTP/1.1 101'):
            raise Failure(f'the stream was refused: {head[:60]!r}')
        return s

    def status():
        return json.loads(exchange(port, request('GET', '/status.json', own))[2])

    stalled = open_stream(receive_buffer=4096)
    reader = open_stream()
    received = [0]

    def drain(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                received[0] += len(reader.recv(1 << 20))
            except socket.timeout:
                break
    try:
        # First the socket buffers between the server and the stalled page
        # fill up; from then on it can take nothing, and within seconds the
        # server closes it.
        drain(1)
        received[0] = 0
        before = status()
        drain(2)
        after = status()
        end = time.monotonic() + 15
        while status()['pages'] > 1 and time.monotonic() < end:
            drain(0.5)
        if status()['pages'] > 1:
            raise Failure('a page that took nothing was not closed within 15 s')
    finally:
        stalled.close()
        reader.close()
    frames = after['frames'] - before['frames']
    skipped = after['skipped_for_pages'] - before['skipped_for_pages']
    # Frames of 77 kB (K+N) and 154 kB (H) in turn.
    wanted = frames * 76_000
    if after['fps'] < 15 or skipped < frames * 3 // 4 or received[0] < wanted:
        raise Failure(f'a stalled page: {frames} frames grabbed at {after["fps"]} frames/s, {skipped} skipped, '
                      f'{received[0]} bytes to the page that reads (at least {wanted} expected)')
    print(f'a stalled page skipped {skipped} of {frames} frames; the grab loop kept {after["fps"]} frames/s and '
          f'the reading page got {received[0] // 1000} kB')


def post(port, path, body=b''):
    own = f'127.0.0.1:{port}'
    status, _, answer = exchange(port, request('POST', path, own, [f'Origin: http://{own}',
                                                                  'Content-Type: application/x-www-form-urlencoded'],
                                               body))
    return status, json.loads(answer) if answer else {}


def status_of(port):
    _, _, body = exchange(port, request('GET', '/status.json', f'127.0.0.1:{port}'))
    return json.loads(body)


def wait_status(port, what, check, seconds=15):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        state = status_of(port)
        if check(state):
            return state
        time.sleep(0.1)
    raise Failure(f'timed out waiting for {what}: {state}')


def check_disk_failures(tool, work):
    """A recording whose disk fails mid-way ends with the system's reason on
    the page and the console, and the viewer's frames come again; a folder
    that cannot be made refuses the start with its reason; one recording at
    a time."""
    def small_files():
        # Files stop growing at 150 kB, as on a full disk: writes fail with
        # EFBIG (the signal that would kill the tool is ignored).
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (150000, 150000))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    folders = os.path.join(work, 'small')
    process, port, lines = start_tool(tool, folders, preexec_fn=small_files)
    try:
        post(port, '/api/set', b'sleep=1')
        status, answer = post(port, '/api/record/start', b'kind=kn')
        if status != 409 or 'asleep' not in answer.get('error', ''):
            raise Failure(f'a recording of a sleeping sensor: {status} {answer}')
        post(port, '/api/set', b'sleep=0')
        # Unplugged: refused with the reason, and no file is made.
        post(port, '/api/sim', b'fault=absent')
        wait_status(port, 'the frames to fail', lambda s: s['failed'] > 2)
        status, answer = post(port, '/api/record/start', b'kind=kn')
        made = os.listdir(os.path.join(folders, 'recordings')) if os.path.isdir(os.path.join(folders, 'recordings')) \
            else []
        if status != 409 or 'unplugged' not in answer.get('error', '') or made:
            raise Failure(f'a recording of an unplugged sensor: {status} {answer} {made}')
        post(port, '/api/sim', b'clear=1')
        wait_status(port, 'frames again', lambda s: s['fps'] > 0)
        status, answer = post(port, '/api/record/start', b'kind=kn')
        if status != 200 or not answer.get('file'):
            raise Failure(f'start: {status} {answer}')
        status, second = post(port, '/api/record/start', b'kind=h')
        if status != 409 or answer['file'] not in second.get('error', ''):
            raise Failure(f'a second recording at once: {status} {second}')
        state = wait_status(port, 'the recording to fail', lambda s: not s['recording']['active'])
        error = state['recording']['error']
        if 'File too large' not in error or answer['file'] not in error:
            raise Failure(f'the failed recording says {error!r}')
        if not any(error in line for line in lines):
            raise Failure(f'the console does not say {error!r}: ' + ''.join(lines))
        frames = state['frames']
        wait_status(port, 'the viewer\'s frames again', lambda s: s['frames'] > frames + 5)
        print(f'a failing disk: {error}; the viewer goes on')
    finally:
        process.send_signal(signal.SIGINT)
        process.wait(10)

    # A recordings "folder" that is a file.
    blocked = os.path.join(work, 'blocked')
    os.makedirs(blocked)
    with open(os.path.join(blocked, 'recordings'), 'w') as f:
        f.write('a file\n')
    process, port, lines = start_tool(tool, blocked)
    try:
        status, answer = post(port, '/api/record/start')
        if status != 500 or 'not a folder' not in answer.get('error', ''):
            raise Failure(f'recording into a file: {status} {answer}')
        if status_of(port)['recording']['active']:
            raise Failure('a refused recording runs')
        print(f'an unusable folder: {answer["error"]}')
    finally:
        process.send_signal(signal.SIGINT)
        process.wait(10)


def check_few_descriptors(tool, work):
    """With the descriptors of a small limit all taken by idle connections
    that sent half a request (60 held and reopened, more than the process
    may open), a page's change is still answered within 5 s: a connection
    the server cannot accept for want of a descriptor takes the place of the
    one that waited longest, rather than queueing behind the crowd until its
    client gives up."""
    def few_files():
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))
    process, port, lines = start_tool(tool, os.path.join(work, 'few'), preexec_fn=few_files)
    try:
        with Hogs(port, 60, half=True, reopen_limit=20000, seconds=40):
            for path, body in (('/api/set', b'speed=25'), ('/api/record/start', b'kind=kn'), ('/api/record/stop', b'')):
                start = time.monotonic()
                status, answer = post(port, path, body)
                took = time.monotonic() - start
                if status != 200:
                    raise Failure(f'{path} beside 60 idle connections under 16 descriptors: '
                                  f'{"no answer within 5 s" if status is None else status} {answer}')
                print(f'{path} beside 60 idle connections under 16 descriptors: answered in {took:.2f} s')
        if process.poll() is not None:
            raise Failure('the tool ended: ' + ''.join(lines))
    finally:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()


def check_stop_while_recording(tool, work):
    """Ctrl-C during a recording ends it as `quorvan record` ends: a whole
    file that `quorvan convert` reads, and a clean exit."""
    folders = os.path.join(work, 'stopped')
    process, port, lines = start_tool(tool, folders)
    try:
        status, answer = post(port, '/api/record/start', b'kind=h')
        if status != 200:
            raise Failure(f'start: {status} {answer}')
        wait_status(port, 'recorded frames', lambda s: s['recording']['frames'] >= 5)
    finally:
        process.send_signal(signal.SIGINT)
        code = process.wait(10)
    if code != 0:
        raise Failure(f'Ctrl-C while recording: exit {code}: ' + ''.join(lines))
    path = os.path.join(folders, 'recordings', answer['file'])
    result = subprocess.run([tool, 'convert', path, '--out', os.path.join(folders, 'converted'), '--format', 'csv'],
                            capture_output=True, text=True, timeout=60)
    m = re.search(r'converted (\d+) frames \((\d+) complete\)', result.stdout)
    if result.returncode != 0 or not m or int(m.group(1)) < 5 or m.group(1) != m.group(2):
        raise Failure(f'convert of a recording stopped by Ctrl-C: {result.returncode} {result.stdout!r} '
                      f'{result.stderr!r}')
    print(f'Ctrl-C while recording: {m.group(1)} H frames in a whole file')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', required=True)
    parser.add_argument('--rounds', type=int, default=400)
    parser.add_argument('--seed', type=int, default=12)
    parser.add_argument('--no-descriptor-limit', action='store_true',
                        help='leave out the run under a limit of 16 descriptors (sanitizer builds)')
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix='quorvan_view_hostile_')
    process, port, lines = start_tool(os.path.abspath(args.tool), work)
    failures = []
    try:
        own = f'127.0.0.1:{port}'
        for what, raw, expected in cases(port):
            status, headers, body = exchange(port, raw)
            if status != expected:
                failures.append(f'{what}: got {status}, expected {expected} ({body[:120]!r})')
            elif status and status != 101 and headers.get('x-content-type-options') != 'nosniff':
                failures.append(f'{what}: answer lacks the security headers')
        # Refused changes changed nothing: the speed is still the default.
        status, _, body = exchange(port, request('GET', '/status.json', own))
        state = json.loads(body)
        if state['speed'] != 20:
            failures.append(f'refused requests changed the speed to {state["speed"]}')
        if state['recording']['active'] or os.listdir(work):
            failures.append(f'refused requests wrote {os.listdir(work)} or started a recording')
        check_disk_failures(os.path.abspath(args.tool), work)
        check_stop_while_recording(os.path.abspath(args.tool), work)
        if not args.no_descriptor_limit:
            check_few_descriptors(os.path.abspath(args.tool), work)
        seen = fuzz(port, args.rounds, args.seed)
        print(f'{args.rounds} mutated requests: answers {sorted(seen.items(), key=lambda kv: str(kv[0]))}')
        check_limits(port)
        check_slow_page(port)
        check_fairness(port)
        status, _, body = exchange(port, request('GET', '/status.json', own))
        if status != 200 or not json.loads(body)['open']:
            failures.append(f'the server no longer serves after all this: {status}')
        if process.poll() is not None:
            failures.append('the tool ended: ' + ''.join(lines))
    except Failure as e:
        failures.append(str(e))
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                failures.append('the tool did not stop on Ctrl-C')
    if process.returncode not in (0, None) and not failures:
        failures.append(f'exit status {process.returncode}: ' + ''.join(lines))
    shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print('FAIL: ' + f)
    print('PASS' if not failures else f'{len(failures)} failures')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
