#!/usr/bin/python3
"""`quorvan view` from the command line: the address it prints, --open
starting the browser on that address (a stand-in xdg-open records it), a port
in use, an address that is no address, a warning for anything but loopback,
no sensor, and a clean stop on SIGINT and SIGTERM.

    view_cli_test.py --tool build/linux/bin/quorvan
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

# The simulated sensor keeps its registers in the user's state file; what these
# runs change (speed, sleep) must not stay behind there.
os.environ.setdefault('QUORVAN_SIM_STATE', 'off')


def open_connections(address):
    """A page's stream (never read) and an idle connection, left open."""
    host = address[len('http://'):-1]
    stream = socket.create_connection(tuple([host.split(':')[0], int(host.split(':')[1])]), timeout=5)
    stream.sendall((f'GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n').encode())
    stream.recv(100)
    idle = socket.create_connection(tuple([host.split(':')[0], int(host.split(':')[1])]), timeout=5)
    return [stream, idle]


def serve(tool, args, env=None, stop=signal.SIGINT, wait_for_address=True, connect=False):
    """Runs the view; returns (exit status, stdout, stderr, address printed)."""
    p = subprocess.Popen([tool] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    address = None
    if wait_for_address:
        line = p.stdout.readline()
        while line and not address:
            m = re.search(r'(http://[0-9.]+:\d+/)', line)
            address = m.group(1) if m else None
            line = '' if address else p.stdout.readline()
        held = open_connections(address) if connect and address else []
        time.sleep(0.5)
        if p.poll() is None:
            p.send_signal(stop)
    try:
        out, err = p.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return None, out, err + '\n(killed: no stop)', address
    finally:
        for c in held if wait_for_address else []:
            c.close()
    return p.returncode, out, err, address


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', required=True)
    tool = os.path.abspath(parser.parse_args().tool)
    failures = []

    def expect(what, ok, detail=''):
        print(('ok   ' if ok else 'FAIL ') + what)
        if not ok:
            failures.append(f'{what}: {detail}')

    with tempfile.TemporaryDirectory() as work:
        # --open: the browser is started on the printed address, as one argument.
        record = os.path.join(work, 'opened')
        fake = os.path.join(work, 'xdg-open')
        with open(fake, 'w') as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$#" "$@" > "{record}"\n')
        os.chmod(fake, 0o755)
        env = dict(os.environ, PATH=work + os.pathsep + os.environ['PATH'])
        code, out, err, address = serve(tool, ['view', '--port', '0', '--open'], env=env)
        time.sleep(0.2)
        opened = open(record).read().split('\n') if os.path.exists(record) else []
        expect('--open starts the browser on the address', opened[:2] == ['1', address or '?'],
               f'{opened!r} vs {address!r}')
        expect('SIGINT stops cleanly', code == 0 and 'sensor closed' in out, f'{code} {out} {err}')

        code, out, err, _ = serve(tool, ['view', '--port', '0'], stop=signal.SIGTERM)
        expect('SIGTERM stops cleanly', code == 0 and 'sensor closed' in out, f'{code} {out} {err}')
        code, out, err, _ = serve(tool, ['view', '--port', '0'], connect=True)
        expect('SIGINT with a page and an idle connection open stops cleanly',
               code == 0 and 'sensor closed' in out and 'ERROR' not in err, f'{code} {out} {err}')

        # A port in use: said so, with the way out, before the sensor is opened.
        with socket.socket() as busy:
            busy.bind(('127.0.0.1', 0))
            busy.listen()
            port = busy.getsockname()[1]
            code, out, err, _ = serve(tool, ['view', '--port', str(port)], wait_for_address=False)
        expect('a port in use is refused', code == 1 and 'in use' in err and '--port 0' in err, f'{code} {err}')

        code, out, err, _ = serve(tool, ['view', '--bind', 'example.com'], wait_for_address=False)
        expect('a name is no address to bind', code == 2 and 'no IP address' in err, f'{code} {err}')

        code, out, err, _ = serve(tool, ['view', '--port', '0', '--bind', '127.0.0.2'])
        expect('loopback needs no warning', code == 0 and 'warning' not in err, f'{code} {err}')
        code, out, err, address = serve(tool, ['view', '--port', '0', '--bind', '0.0.0.0'])
        expect('every interface gets a warning', code == 0 and 'warning: serving on 0.0.0.0' in err,
               f'{code} {err}')

        code, out, err, _ = serve(tool, ['--fault', 'absent', 'view', '--port', '0'], wait_for_address=False)
        expect('no sensor: the reason, exit 1', code == 1 and 'no sensor found' in err, f'{code} {err}')

        # A recording of K+N frames replayed: the view settles on K+N frames.
        recording = os.path.join(work, 'ramp.qvr')
        subprocess.run([tool, '--scene', 'ramp', 'record', '-o', recording, '-n', '30'], check=True,
                       capture_output=True)
        p = subprocess.Popen([tool, '--replay', recording, '--replay-loop', 'view', '--port', '0'],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            address = re.search(r'(http://[0-9.]+:\d+/)', p.stdout.readline() + p.stdout.readline()).group(1)
            time.sleep(3)
            with urllib.request.urlopen(address + 'status.json', timeout=5) as r:
                state = json.load(r)
        finally:
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=15)
        expect('a replayed K+N recording is viewed as K+N frames',
               state['images'] == 'kn' and state['frames'] >= 20 and p.returncode == 0, f'{state} {err}')
        expect('the status names the replayed file', state.get('replay') == 'ramp.qvr', f'{state}')

        code, out, err, _ = serve(tool, ['view', '--port', '65536'], wait_for_address=False)
        expect('a port beyond 65535 is a usage error', code == 2, f'{code} {err}')

    print('PASS' if not failures else f'{len(failures)} failures')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
