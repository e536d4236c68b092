#!/usr/bin/env python3
"""Three machines publishing two sensors each, and a fourth recording all six,
on one machine: four network namespaces of this test's own and a bridge
between them.

Each publisher replays a recording made here beforehand, whose every frame
carries its own number in its first two K words, so that a frame lost on the
network, a frame twice or one of another sensor shows: each received
recording must be a contiguous run of its source's frames (the source loops,
so the run may wrap), word for word. Frames published before the recorder
subscribed are not its business; everything after its first frame is.

Needs root (ip netns); skips otherwise. Standard library only.

    rig_test.py --tool build/linux/bin/quorvan [--keep DIR]
"""

import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
RECORD_SECONDS = 60
# Per source: a minute at the simulated sensor's 20 frames a second, looped,
# so that however long the set-up takes, the publishers outlast the recorder
# and a run can be told apart from another only by losing a whole minute.
SOURCE_FRAMES = 1200
HOSTS = [
    ("A10001:room", "A10002:ramp"),
    ("B20001:room", "B20002:ramp"),
    ("C30001:room", "C30002:ramp"),
]
FRAME_PERIOD_US = 50000  # the recorded speed mode, 20 frames a second
K_TAG = 0x8000
SIGNATURE = b"QVREC\r\n\x1a"


class Failure(Exception):
    pass


# ---- recordings (docs/recording.md) ----

def read_records(path):
    """The records of a recording: (type, payload) in file order, checked."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != SIGNATURE:
        raise Failure(f"{path}: not a recording")
    at, records = 16, []
    while at + 16 <= len(data):
        kind, length, crc, head_crc = struct.unpack_from("<4sIII", data, at)
        if zlib.crc32(data[at:at + 12]) != head_crc:
            raise Failure(f"{path}: damaged record header at byte {at}")
        payload = data[at + 16:at + 16 + length]
        if len(payload) != length or zlib.crc32(payload) != crc:
            raise Failure(f"{path}: damaged or cut-short record at byte {at}")
        records.append((kind, payload))
        at += 16 + length
    return data[:16], records


def frame_words(payload):
    fixed, = struct.unpack_from("<H", payload, 14)
    size, = struct.unpack_from("<I", payload, 20)
    stream = zlib.decompressobj()
    words = stream.decompress(payload[fixed:], size + 1)
    if len(words) != size or not stream.eof or stream.unused_data:
        raise Failure("a frame whose words do not unpack")
    return words


def frames_of(path):
    header, records = read_records(path)
    if not records or records[-1][0] != b"ENDS":
        raise Failure(f"{path}: no end record (cut short)")
    return [frame_words(p) for k, p in records if k == b"FRAM"]


def record(kind, payload):
    head = struct.pack("<4sII", kind, len(payload), zlib.crc32(payload))
    return head + struct.pack("<I", zlib.crc32(head)) + payload


def stamp(words, sensor, number):
    """The frame's first two K words carry the sensor's place and the frame's
    number in their value bits (11 each), tags kept, so that it decodes as
    before but no two frames of the rig are alike."""
    w0 = K_TAG | (number & 0x7FF)
    w1 = K_TAG | (sensor << 6) | (number >> 11)
    return struct.pack("<HH", w0, w1) + words[4:]


def stamped_copy(source, target, sensor):
    """The recording with its frames numbered, one frame period apart from the
    first period on: a recording on the virtual clock starts late and skips
    the frames its writer could not keep up with, and a replay would wait as
    long."""
    header, records = read_records(source)
    out = [header]
    number = 0
    for kind, payload in records:
        if kind == b"FRAM":
            fixed, = struct.unpack_from("<H", payload, 14)
            words = stamp(frame_words(payload), sensor, number)
            payload = struct.pack("<Q", FRAME_PERIOD_US * (number + 1)) + payload[8:fixed] + zlib.compress(words, 1)
            number += 1
        elif kind == b"ENDS":
            payload = struct.pack("<Q", FRAME_PERIOD_US * (number + 1)) + payload[8:]
        elif kind != b"STAT":
            raise Failure(f"{source}: a setting change, which the rig's sources do not make")
        out.append(record(kind, payload))
    with open(target, "wb") as f:
        f.write(b"".join(out))
    return number


def stamp_of(words):
    w0, w1 = struct.unpack_from("<HH", words, 0)
    return (w1 & 0x7FF) >> 6, ((w1 & 0x3F) << 11) | (w0 & 0x7FF)


# ---- namespaces ----

def ip(*args, ns=None, check=True):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + ["ip"] + list(args)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise Failure(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r


class Rig:
    """A bridge in a namespace of its own and one namespace per machine on
    it, each with eth0 at 10.77.0.<n>/24 and loopback up."""

    def __init__(self, count):
        tag = f"qvrig{os.getpid()}"
        self.switch = f"{tag}-sw"
        self.hosts = [f"{tag}-h{i}" for i in range(1, count + 1)]
        self.made = []

    def __enter__(self):
        try:
            for ns in [self.switch] + self.hosts:
                ip("netns", "add", ns)
                self.made.append(ns)
                ip("link", "set", "lo", "up", ns=ns)
            # Multicast flooded to every port: DDS discovery on a real
            # interface is multicast, and snooping would wait for a querier.
            ip("link", "add", "br0", "type", "bridge", "mcast_snooping", "0", ns=self.switch)
            ip("link", "set", "br0", "up", ns=self.switch)
            for n, ns in enumerate(self.hosts, 1):
                port = f"p{n}"
                ip("link", "add", port, "netns", self.switch, "type", "veth", "peer", "name", "eth0", "netns", ns)
                ip("link", "set", port, "master", "br0", ns=self.switch)
                ip("link", "set", port, "up", ns=self.switch)
                ip("addr", "add", f"10.77.0.{n}/24", "dev", "eth0", ns=ns)
                ip("link", "set", "eth0", "up", "multicast", "on", ns=ns)
                ip("route", "add", "224.0.0.0/4", "dev", "eth0", ns=ns)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for ns in reversed(self.made):
            ip("netns", "del", ns, check=False)
        self.made = []


def can_make_namespaces():
    if shutil.which("ip") is None:
        return "the ip command (iproute2) is missing"
    if os.geteuid() != 0:
        return "network namespaces need root"
    probe = f"qvrig{os.getpid()}-probe"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        return "ip netns add is not permitted here: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=30)
    return None


# ---- the run ----

def environment():
    env = dict(os.environ)
    env["QUORVAN_SIM_STATE"] = "off"
    for name in ("QUORVAN_SIM_SENSORS", "QUORVAN_SIM_REPLAY", "QUORVAN_SIM_CLOCK", "QUORVAN_SIM_FAULTS",
                 "CYCLONEDDS_URI"):
        env.pop(name, None)
    env.setdefault("ROS_DOMAIN_ID", "0")
    return env


def make_sources(tool, folder, env):
    """Local recordings of the six sensors, on the virtual clock (seconds,
    not a minute), then their frames numbered."""
    raw = os.path.join(folder, "local")
    os.mkdir(raw)
    serials = [item for host in HOSTS for item in host]
    r = subprocess.run([tool, "--sensor", "all", "record", "-o", os.path.join(raw, "src.qvr"), "-n",
                        str(SOURCE_FRAMES), "--compression", "1"],
                       env=dict(env, QUORVAN_SIM_CLOCK="virtual", QUORVAN_SIM_SENSORS=",".join(serials)),
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise Failure(f"the local recording failed ({r.returncode}): {r.stdout}{r.stderr}")
    sources = {}
    for place, item in enumerate(serials):
        serial = item.split(":")[0]
        target = os.path.join(folder, f"src-{serial}.qvr")
        count = stamped_copy(os.path.join(raw, f"src-{serial}.qvr"), target, place)
        if count != SOURCE_FRAMES:
            raise Failure(f"the local recording of {serial} holds {count} frames, not {SOURCE_FRAMES}")
        sources[serial] = (place, target)
    shutil.rmtree(raw)
    return sources


def check_running(processes):
    for serial, log, p in processes:
        if p.poll() is not None:
            with open(log.name) as f:
                raise Failure(f"the publisher of {serial} ended early ({p.returncode}): {f.read()}")


def wait_for_sensors(tool, ns, env, processes, deadline):
    serials = [serial for serial, _, _ in processes]
    seen = set()
    while time.monotonic() < deadline:
        check_running(processes)
        r = subprocess.run(["ip", "netns", "exec", ns, tool, "--interface", "eth0", "list", "--network", "--json"],
                           env=env, capture_output=True, text=True, timeout=60)
        if r.returncode == 0 and r.stdout.strip():
            seen = {s["serial_number"] for s in json.loads(r.stdout)}
            if seen >= set(serials):
                return
    raise Failure(f"the recorder's machine sees {sorted(seen)} of {sorted(serials)} on the network")


def check_recording(path, serial, place, source):
    got = frames_of(path)
    if not got:
        raise Failure(f"{serial}: the recording holds no frame")
    want = frames_of(source)
    first = None
    for i, words in enumerate(got):
        sensor, number = stamp_of(words)
        if sensor != place or number >= len(want):
            raise Failure(f"{serial}: frame {i} is no frame of its source (sensor {sensor}, number {number})")
        if first is None:
            first = number
        expected = (first + i) % len(want)
        if number != expected:
            raise Failure(f"{serial}: frame {i} is source frame {number}, not {expected}: "
                          f"{(number - expected) % len(want)} lost on the way")
        if words != want[number]:
            differ = sum(a != b for a, b in zip(struct.iter_unpack("<H", words), struct.iter_unpack("<H", want[number])))
            raise Failure(f"{serial}: frame {i} (source frame {number}) differs from its source in {differ} words")
    return len(got), first


def run(tool, folder):
    env = environment()
    start = time.monotonic()
    sources = make_sources(tool, folder, env)
    print(f"sources: {len(sources)} recordings of {SOURCE_FRAMES} numbered frames "
          f"({time.monotonic() - start:.1f} s)", flush=True)
    with Rig(len(HOSTS) + 1) as rig:
        *publishing, recording = rig.hosts
        processes = []
        try:
            for ns, host in zip(publishing, HOSTS):
                for item in host:
                    serial = item.split(":")[0]
                    log = open(os.path.join(folder, f"publish-{serial}.log"), "w")
                    processes.append((serial, log, subprocess.Popen(
                        ["ip", "netns", "exec", ns, tool, "--replay", sources[serial][1], "--replay-pace",
                         "recorded", "--replay-loop", "publish", "--network", "eth0", "--reliable"],
                        env=env, stdout=log, stderr=subprocess.STDOUT)))
            wait_for_sensors(tool, recording, env, processes, time.monotonic() + 60)
            print(f"all six seen from the fourth machine ({time.monotonic() - start:.1f} s)", flush=True)
            r = subprocess.run(["ip", "netns", "exec", recording, tool, "--interface", "eth0", "--network", "all",
                                "record", "-o", os.path.join(folder, "rig.qvr"), "-t", str(RECORD_SECONDS)],
                               env=env, capture_output=True, text=True, timeout=RECORD_SECONDS + 40)
            print(r.stdout + r.stderr, end="", flush=True)
            check_running(processes)
            if r.returncode != 0:
                raise Failure(f"record failed ({r.returncode})")
        finally:
            # Stopped while their network is still there.
            for serial, log, p in processes:
                if p.poll() is None:
                    p.send_signal(signal.SIGINT)
            for serial, log, p in processes:
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                log.close()
    print(f"recorded ({time.monotonic() - start:.1f} s)", flush=True)
    for serial, (place, source) in sorted(sources.items()):
        path = os.path.join(folder, f"rig-{serial}.qvr")
        if not os.path.exists(path):
            raise Failure(f"no recording of {serial} ({path})")
        count, first = check_recording(path, serial, place, source)
        print(f"{serial}: {count} frames, source frames {first} on, none lost, every word as published", flush=True)
    print(f"rig: six recordings, all exact ({time.monotonic() - start:.1f} s)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--keep", help="a folder for the recordings and logs, kept")
    args = parser.parse_args()
    why = can_make_namespaces()
    if why:
        print(f"skipped: the rig test makes network namespaces, and {why}")
        return SKIP
    # ctest's timeout sends SIGTERM: leave through the finally blocks, which
    # stop the publishers and delete the namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    folder = args.keep or tempfile.mkdtemp(prefix="quorvan-rig-")
    os.makedirs(folder, exist_ok=True)
    try:
        run(os.path.abspath(args.tool), folder)
        return 0
    except Failure as e:
        print(f"FAIL: {e}")
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
