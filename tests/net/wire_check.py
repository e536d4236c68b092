#!/usr/bin/env python3
"""What the network library puts on the wire is ROS 2's mapping onto DDS.

Runs the two ends of quorvan_net_wire_publisher (a publisher of one sensor and
a reader of its topics, two processes on loopback) while capturing loopback's
UDP traffic with a raw socket, then reads the RTPS messages of the test's own
domain: the publications that discovery announces (topic and type names), the
encapsulation of every user sample, and one depth image, one intensity image,
one raw frame and one point cloud decoded from ROS 2's message layouts as this
file states them, with the patterns the publisher sent.

Exit status: 0 when every expectation holds, 1 with the reasons when one does
not, 77 (skipped) when this process may not open a raw socket.

  wire_check.py --publisher <quorvan_net_wire_publisher>
"""
import argparse
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

SKIP = 77
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4  # each loopback packet is seen leaving and arriving: keep one

# RTPS
SEDP_PUBLICATIONS_WRITER = 0x000003C2
DATA, DATA_FRAG, INFO_SRC = 0x15, 0x16, 0x0C
PID_SENTINEL, PID_TOPIC_NAME, PID_TYPE_NAME, PID_ENDPOINT_GUID = 0x0001, 0x0005, 0x0007, 0x005A
CDR_LE = 0x0001
PL_CDR_LE = 0x0003

# What the publisher sends (wire_publisher.cpp), stated again here.
WIDTH, HEIGHT = 160, 120
BASE_UNIX_NS = 1700000000 * 10**9 + 7
PERIOD_NS = 100_000_000
K = [i % 1501 for i in range(WIDTH * HEIGHT)]
N = [i % 256 for i in range(WIDTH * HEIGHT)]
RAW = [(i * 7) & 0xFFFF for i in range(WIDTH * HEIGHT * 2)]
FLOAT32 = 7


def expected_topics(serial):
    ns = f"rt/quorvan/{serial}/"
    image = "sensor_msgs::msg::dds_::Image_"
    return {
        ns + "depth/image_raw": image,
        ns + "intensity/image_raw": image,
        ns + "depth/camera_info": "sensor_msgs::msg::dds_::CameraInfo_",
        ns + "depth/points": "sensor_msgs::msg::dds_::PointCloud2_",
        ns + "raw": "quorvan_msgs::msg::dds_::RawFrame_",
        ns + "state": "quorvan_msgs::msg::dds_::SensorState_",
    }


class Failures:
    def __init__(self):
        self.items = []

    def expect(self, ok, what):
        if not ok:
            self.items.append(what)
        return ok


# ------------------------------------------------------------------ capture

def open_capture():
    try:
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        s.bind(("lo", 0))
    except PermissionError as e:
        print(f"SKIP: no raw socket on lo ({e}); the wire check needs root or CAP_NET_RAW")
        sys.exit(SKIP)
    try:
        s.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE: the frames come in bursts
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    return s


def capture(sock, ports, stop, out):
    """UDP payloads to the domain's ports, until stop is set."""
    lo_port, hi_port = ports
    while not stop.is_set():
        ready, _, _ = select.select([sock], [], [], 0.1)
        if not ready:
            continue
        frame, addr = sock.recvfrom(1 << 17)
        if addr[2] == PACKET_OUTGOING or len(frame) < 14 + 20 + 8:
            continue
        if struct.unpack_from("!H", frame, 12)[0] != 0x0800:
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17:
            continue
        flags_offset = struct.unpack_from("!H", ip, 6)[0]
        if flags_offset & 0x3FFF:
            out.append(("ip-fragment", None))
            continue
        total = struct.unpack_from("!H", ip, 2)[0]
        udp = ip[ihl:total]
        dport = struct.unpack_from("!H", udp, 2)[0]
        if lo_port <= dport <= hi_port:
            out.append(("udp", bytes(udp[8:])))


# ------------------------------------------------------------------ RTPS

def parameter_list(payload, failures, where):
    """The parameters of a PL_CDR payload (after its encapsulation header)."""
    params = {}
    off = 0
    while off + 4 <= len(payload):
        pid, length = struct.unpack_from("<HH", payload, off)
        off += 4
        if pid == PID_SENTINEL:
            return params
        params.setdefault(pid & ~0x4000, payload[off:off + length])  # without the must-understand bit
        off += length
    failures.expect(False, f"{where}: parameter list without a sentinel")
    return params


def cdr_string(value):
    (length,) = struct.unpack_from("<I", value, 0)
    text = value[4:4 + length]
    return text[:-1].decode("utf-8", "replace") if text.endswith(b"\0") else None


def rtps_samples(messages, failures):
    """(writer GUID, sequence number, serialized payload) of every whole
    sample, DATA_FRAG reassembled by writer and sequence number."""
    samples = []
    partial = {}  # (guid, sn) -> (buffer, fragment numbers seen)
    done = set()  # whole already: a repeat of a fragment adds nothing
    for msg in messages:
        if len(msg) < 20 or msg[:4] != b"RTPS":
            continue
        prefix = msg[8:20]
        off = 20
        while off + 4 <= len(msg):
            sub_id, flags = msg[off], msg[off + 1]
            order = "<" if flags & 1 else ">"
            (length,) = struct.unpack_from(order + "H", msg, off + 2)
            body_at = off + 4
            end = len(msg) if length == 0 else body_at + length
            if end > len(msg):
                failures.expect(False, "an RTPS submessage runs past its datagram")
                break
            body = msg[body_at:end]
            if sub_id == INFO_SRC and len(body) >= 20:
                prefix = body[8:20]
            elif sub_id in (DATA, DATA_FRAG) and len(body) >= 20:
                (to_qos,) = struct.unpack_from(order + "H", body, 2)
                writer = body[8:12]
                high, low = struct.unpack_from(order + "iI", body, 12)
                sn = (high << 32) | low
                guid = prefix + writer
                at = 4 + to_qos
                if flags & 0x02:  # inline QoS: a parameter list up to its sentinel
                    while at + 4 <= len(body):
                        pid, plen = struct.unpack_from(order + "HH", body, at)
                        at += 4 + plen
                        if pid == PID_SENTINEL:
                            break
                if sub_id == DATA:
                    if flags & 0x04:  # serialized data (not just a key)
                        samples.append((guid, sn, body[at:]))
                elif not flags & 0x04:  # fragments of data (0x04 here: of a key)
                    start, count, size = struct.unpack_from(order + "IHH", body, 20)
                    (total,) = struct.unpack_from(order + "I", body, 28)
                    key = (guid, sn)
                    if key in done or size == 0:
                        off = end
                        continue
                    entry = partial.setdefault(key, (bytearray(total), set()))
                    data = body[at:]
                    for i in range(count):
                        number = start + i  # fragments count from 1
                        first = (number - 1) * size
                        piece = data[i * size:(i + 1) * size][:max(0, total - first)]
                        entry[0][first:first + len(piece)] = piece
                        entry[1].add(number)
                    if len(entry[1]) == (total + size - 1) // size:
                        samples.append((guid, sn, bytes(entry[0])))
                        del partial[key]
                        done.add(key)
            off = end
            if length == 0:
                break
    return samples


# ------------------------------------------------------------------ XCDR1

class Cdr:
    """Reads XCDR1 little-endian; alignment counts from the start of the
    payload after its encapsulation header."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def align(self, n):
        self.at = (self.at + n - 1) // n * n

    def take(self, fmt, size):
        self.align(size)
        (v,) = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += size
        return v

    def u8(self):
        return self.take("B", 1)

    def u32(self):
        return self.take("I", 4)

    def i32(self):
        return self.take("i", 4)

    def u64(self):
        return self.take("Q", 8)

    def i64(self):
        return self.take("q", 8)

    def string(self):
        length = self.u32()
        raw = self.data[self.at:self.at + length]
        self.at += length
        if length == 0 or raw[-1:] != b"\0":
            raise ValueError("a string without its terminating NUL")
        return raw[:-1].decode()

    def octets(self):
        length = self.u32()
        raw = self.data[self.at:self.at + length]
        if len(raw) != length:
            raise ValueError("a sequence past the end of the sample")
        self.at += length
        return raw

    def header(self):  # std_msgs/Header: builtin_interfaces/Time stamp, string frame_id
        sec = self.i32()
        nanosec = self.u32()
        return sec, nanosec, self.string()


def image(payload):  # sensor_msgs/Image
    c = Cdr(payload)
    out = {"header": c.header()}
    out["height"], out["width"] = c.u32(), c.u32()
    out["encoding"] = c.string()
    out["is_bigendian"] = c.u8()
    out["step"] = c.u32()
    out["data"] = c.octets()
    return out


def point_cloud(payload):  # sensor_msgs/PointCloud2
    c = Cdr(payload)
    out = {"header": c.header()}
    out["height"], out["width"] = c.u32(), c.u32()
    fields = []
    for _ in range(c.u32()):
        name = c.string()
        offset = c.u32()
        datatype = c.u8()
        count = c.u32()
        fields.append((name, offset, datatype, count))
    out["fields"] = fields
    out["is_bigendian"] = c.u8()
    out["point_step"], out["row_step"] = c.u32(), c.u32()
    out["data"] = c.octets()
    out["is_dense"] = c.u8()
    return out


def raw_frame(payload):  # quorvan_msgs/RawFrame
    c = Cdr(payload)
    out = {"header": c.header()}
    out["frame_sequence"], out["arrival_ns"], out["wait_ns"] = c.u64(), c.i64(), c.i64()
    out["result"], out["kind"] = c.i32(), c.i32()
    out["width"], out["height"], out["delivered_bytes"] = c.u32(), c.u32(), c.u32()
    out["data"] = c.octets()
    return out


def stamp_ok(header, serial):
    sec, nanosec, frame_id = header
    ns = sec * 10**9 + nanosec - BASE_UNIX_NS
    return nanosec < 10**9 and ns >= 0 and ns % PERIOD_NS == 0 and frame_id == f"quorvan_{serial}_optical_frame"


# ------------------------------------------------------------------ checks

def check(messages, serial, failures):
    samples = rtps_samples(messages, failures)
    topics = {}  # topic -> type, from discovery
    writers = {}  # writer GUID -> topic
    for guid, _sn, payload in samples:
        if struct.unpack(">I", guid[12:])[0] != SEDP_PUBLICATIONS_WRITER or len(payload) < 4:
            continue
        if not failures.expect(struct.unpack_from(">H", payload)[0] == PL_CDR_LE,
                               "a publication announcement not in PL_CDR_LE"):
            continue
        params = parameter_list(payload[4:], failures, "publication announcement")
        if PID_TOPIC_NAME not in params or PID_TYPE_NAME not in params:
            continue
        topic, type_name = cdr_string(params[PID_TOPIC_NAME]), cdr_string(params[PID_TYPE_NAME])
        topics[topic] = type_name
        if PID_ENDPOINT_GUID in params:
            writers[bytes(params[PID_ENDPOINT_GUID][:16])] = topic

    for topic, type_name in expected_topics(serial).items():
        if failures.expect(topic in topics, f"no publication of {topic} announced (seen: {sorted(topics)})"):
            failures.expect(topics[topic] == type_name, f"{topic} announced as {topics[topic]}, not {type_name}")

    ns = f"rt/quorvan/{serial}/"
    user = [(writers.get(guid), payload) for guid, _sn, payload in samples if not guid[15] & 0xC0]
    failures.expect(all(t is not None for t, _ in user), "user samples of a writer discovery never announced")
    encodings = {struct.unpack_from(">H", p)[0] for _, p in user if len(p) >= 4}
    failures.expect(encodings == {CDR_LE}, f"user samples in encapsulations {sorted(encodings)}, not CDR_LE (0x0001) alone")
    by_topic = {}
    for t, p in user:
        by_topic.setdefault(t, []).append(p[4:])

    # The images of ROS 2's sensor_msgs/Image, one table row per topic.
    rows = [("depth/image_raw", "16UC1", 2, struct.pack(f"<{WIDTH * HEIGHT}H", *K)),
            ("intensity/image_raw", "mono8", 1, bytes(N))]
    for leaf, encoding, bpp, pattern in rows:
        got = by_topic.get(ns + leaf, [])
        if not failures.expect(got, f"no whole {leaf} sample on the wire"):
            continue
        try:
            img = image(got[0])
        except (ValueError, struct.error) as e:
            failures.expect(False, f"{leaf}: not a sensor_msgs/Image: {e}")
            continue
        failures.expect(stamp_ok(img["header"], serial), f"{leaf}: header {img['header']}")
        shape = (img["height"], img["width"], img["encoding"], img["is_bigendian"], img["step"], len(img["data"]))
        failures.expect(shape == (HEIGHT, WIDTH, encoding, 0, WIDTH * bpp, WIDTH * HEIGHT * bpp),
                        f"{leaf}: height, width, encoding, is_bigendian, step, data length {shape}")
        failures.expect(img["data"] == pattern, f"{leaf}: the data is not the pattern sent")

    got = by_topic.get(ns + "raw", [])
    if failures.expect(got, "no whole raw frame on the wire"):
        try:
            r = raw_frame(got[0])
            failures.expect(stamp_ok(r["header"], serial), f"raw: header {r['header']}")
            record = (r["kind"], r["width"], r["height"], r["delivered_bytes"], r["wait_ns"],
                      r["arrival_ns"] == r["frame_sequence"] * PERIOD_NS)
            failures.expect(record == (1, WIDTH, HEIGHT * 2, len(RAW) * 2, 1000, True), f"raw: record {record}")
            failures.expect(r["data"] == struct.pack(f"<{len(RAW)}H", *RAW), "raw: the words are not those sent")
        except (ValueError, struct.error) as e:
            failures.expect(False, f"raw: not a quorvan_msgs/RawFrame: {e}")

    got = by_topic.get(ns + "depth/points", [])
    if failures.expect(got, "no whole depth/points sample on the wire"):
        try:
            pc = point_cloud(got[0])
            failures.expect(stamp_ok(pc["header"], serial), f"points: header {pc['header']}")
            want_fields = [("x", 0, FLOAT32, 1), ("y", 4, FLOAT32, 1), ("z", 8, FLOAT32, 1), ("intensity", 12, FLOAT32, 1)]
            failures.expect(pc["fields"] == want_fields, f"points: fields {pc['fields']}")
            layout = (pc["height"], pc["width"], pc["is_bigendian"], pc["point_step"], pc["row_step"], len(pc["data"]))
            failures.expect(layout == (HEIGHT, WIDTH, 0, 16, 16 * WIDTH, 16 * WIDTH * HEIGHT),
                            f"points: height, width, is_bigendian, point_step, row_step, data length {layout}")
            want = b"".join(struct.pack("<4f", i % WIDTH, i // WIDTH, (i % 1501) * 0.25, N[i])
                            for i in range(WIDTH * HEIGHT))
            failures.expect(pc["data"] == want, "points: the points are not those sent")
        except (ValueError, struct.error) as e:
            failures.expect(False, f"points: not a sensor_msgs/PointCloud2: {e}")
    return len(samples), len(user)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--publisher", required=True)
    args = ap.parse_args()

    sock = open_capture()
    # A domain of this test alone (160..179), away from the other tests' (docs/HACKING.md);
    # its ports are 7400 + 250 x domain and the 250 after.
    domain = 160 + os.getpid() % 20
    ports = (7400 + 250 * domain, 7400 + 250 * domain + 249)
    serial = f"{0xA00000 + os.getpid() % 0x100000:06X}"

    stop = threading.Event()
    packets = []
    thread = threading.Thread(target=capture, args=(sock, ports, stop, packets), daemon=True)
    thread.start()
    env = dict(os.environ, ROS_DOMAIN_ID="")
    procs = []
    try:
        procs.append(subprocess.Popen([args.publisher, "publish", str(domain), serial], env=env))
        procs.append(subprocess.Popen([args.publisher, "read", str(domain), serial], env=env))
        codes = [p.wait(timeout=40) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        time.sleep(0.2)
        stop.set()
        thread.join(timeout=5)
        sock.close()

    failures = Failures()
    failures.expect(codes == [0, 0], f"the publisher and the reader ended with {codes}")
    failures.expect(not any(kind == "ip-fragment" for kind, _ in packets), "IP fragments on loopback")
    messages = [m for kind, m in packets if kind == "udp"]
    failures.expect(messages, f"no UDP traffic on ports {ports[0]}..{ports[1]} of lo")
    whole, user = check(messages, serial, failures)
    print(f"domain {domain}, serial {serial}: {len(messages)} datagrams, {whole} whole samples, {user} of them user data")
    if failures.items:
        for f in failures.items:
            print("FAIL:", f)
        return 1
    print("the wire carries ROS 2's mapping")
    return 0


if __name__ == "__main__":
    sys.exit(main())
