"""Recordings from Python: the reader (numpy and the standard library alone)
on files written to the documented format, and replay through the library's
own decoding on the simulated sensor."""
import os
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import quorvan
from quorvan import recording

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def _record(kind, payload):
    head = kind + struct.pack("<II", len(payload), zlib.crc32(payload))
    return head + struct.pack("<I", zlib.crc32(head)) + payload


def _words(frame):
    """K/N words: K raw values (5*col + row + frame) % 1400, N raw values (col + row) % 200."""
    rows, cols = np.mgrid[0:120, 0:160]
    k = 0x8000 | ((5 * cols + rows + frame) % 1400)
    n = 0x2000 | ((cols + rows) % 200)
    return np.vstack([k, n]).astype("<u2")


def write(path, frames=3, cut=None, major=1):
    """A recording as docs/recording.md describes it: state, frames, a change
    of speed before frame 1, the end."""
    head = b"QVREC\r\n\x1a" + struct.pack("<HH", major, 0)
    out = head + struct.pack("<I", zlib.crc32(head))
    registers = [(0x50, 0x2001, 0x00), (0x50, 0x2002, 0xBE), (0x50, 0x2003, 0xEF)]
    state = struct.pack("<QiiiH", 1718186400000, 0, 20, 0, len(registers))
    state += b"".join(struct.pack("<BBH", t, v, a) for t, a, v in registers)
    for text in (b"00BEEF", b"01.00.0E", b"test"):
        state += struct.pack("<H", len(text)) + text
    out += _record(b"STAT", state)
    for i in range(frames):
        if i == 1:
            # The sensor's five speed registers at 30 frames a second.
            speed30 = [(0x0000, 0x60), (0x148C, 0x0B), (0x145A, 0x32), (0x145B, 0x3D), (0x1464, 0x05)]
            change = struct.pack("<QIBBHiiH", 60000, 1, 2, 0, 0, 30, 0, len(speed30))
            change += b"".join(struct.pack("<BBH", 0x51, v, a) for a, v in speed30)
            out += _record(b"SETC", change)
        raw = _words(i).tobytes()
        fixed = struct.pack("<QIBBHII", 50000 * (i + 1), i, 2, 1, 24, len(raw), len(raw))
        out += _record(b"FRAM", fixed + zlib.compress(raw))
    out += _record(b"ENDS", struct.pack("<QIB", 50000 * frames + 10000, frames, 0))
    with open(path, "wb") as f:
        f.write(out[:cut])
    return len(out)


def test_reads_state_frames_changes_and_end(tmp_path):
    path = tmp_path / "r.qvr"
    write(path)
    with recording.open(path) as rec:
        assert rec.state.serial == "00BEEF"
        assert rec.state.speed_mode == 20
        assert rec.state.registers[(0x50, 0x2002)] == 0xBE
        items = list(rec)
        assert rec.end == recording.End(160000, 3, "done") and rec.complete and not rec.truncated
    frames = [i for i in items if isinstance(i, recording.Frame)]
    assert [f.number for f in frames] == [0, 1, 2]
    assert frames[2].time_us == 150000 and frames[2].kind == "KN" and frames[2].words.shape == (240, 160)
    assert np.array_equal(frames[1].words, _words(1))
    assert np.array_equal(frames[1].n_words, _words(1)[120:])
    (change,) = [i for i in items if isinstance(i, recording.SettingChange)]
    assert (change.call, change.argument, change.frames_before) == ("ChangeSpeed", 30, 1)
    assert change.registers[(0x51, 0x148C)] == 0x0B


def test_reads_what_the_tool_writes():
    path = os.path.join(ROOT, "fuzz", "corpus", "recording_fuzzer", "two_kn_frames_and_a_change")
    if not os.path.exists(path):
        pytest.skip("run from outside the source tree: no recording of the tool's at hand")
    with recording.open(path) as rec:
        items = list(rec)
        assert rec.state.serial == "1A2B3C" and rec.end.reason == "interrupted"
    frames = [i for i in items if isinstance(i, recording.Frame)]
    assert [f.delivered_bytes for f in frames] == [76800, 40000]
    assert frames[0].words[0, 5] == 0x8005 and frames[0].words[200, 3] == 0x2000 | ((200 * 160 + 3) % 7)


def test_a_cut_recording_reads_up_to_its_last_whole_frame(tmp_path):
    path = tmp_path / "cut.qvr"
    size = write(path)
    whole = []
    for cut in range(size - 1, 0, -97):
        write(path, cut=cut)
        try:
            with recording.open(path) as rec:
                whole.append(len(list(rec.frames())))
                assert rec.end is None and rec.truncated and not rec.complete
        except recording.RecordingError as e:
            assert "cut short" in str(e)
            break
    assert whole[0] == 3 and whole[-1] == 0 and whole == sorted(whole, reverse=True)


def _record_ends(path):
    """Where each whole record of a file ends."""
    data, pos, ends = path.read_bytes(), 16, []
    while pos + 16 <= len(data):
        (length,) = struct.unpack_from("<I", data, pos + 4)
        pos += 16 + length
        ends.append(pos)
    return ends


def test_a_recording_without_its_end_record_is_marked_truncated(tmp_path):
    """A crash or a killed recorder leaves the file at a record's end with no
    end record: it is cut short as surely as one that ends inside a record,
    and says so before it is read and after."""
    path = tmp_path / "r.qvr"
    size = write(path)
    ends = _record_ends(path)
    assert ends[-1] == size
    cases = [  # (cut, frames read, complete)
        (size, 3, True),
        (ends[-2], 3, False),       # at the end of the last frame: what a crash leaves
        (ends[-2] + 5, 3, False),   # inside the end record
        (ends[2], 1, False),        # after the setting change
        (ends[0], 0, False),        # the state alone
    ]
    for cut, frames, complete in cases:
        write(path, cut=cut)
        with recording.open(path) as rec:
            assert (rec.complete, rec.truncated) == (complete, not complete), cut
            assert (rec.end is not None) == complete, cut
            items = iter(rec.frames())
            first = next(items, None)
            # Asking part-way through leaves the reading where it was.
            assert rec.truncated == (not complete), cut
            assert len(([first] if first else []) + list(items)) == frames, cut
            assert rec.truncated == (not complete), cut
            # In the words of the tool's convert warning.
            assert (rec.problem is None) == complete, cut
            assert complete or rec.problem.startswith("the recording was cut short: it lacks its end record"), cut


def _zlib_bomb(limit):
    """A zlib stream of at most `limit` bytes that unpacks to about a thousand
    times as much (zeros); returns it and its unpacked size."""
    packer = zlib.compressobj(9)
    chunk = b"\0" * (1 << 20)
    head = packer.compress(chunk) + packer.flush(zlib.Z_FULL_FLUSH)
    # After a full flush the next blocks stand alone: a block of 1 MiB, repeated.
    block = packer.compress(chunk) + packer.flush(zlib.Z_FULL_FLUSH)
    count = (limit - len(head)) // len(block)
    return head + block * count, (count + 1) * len(chunk)


_BOUNDED = """
import resource, sys, tracemalloc
sys.path.insert(0, sys.argv[2])
from quorvan import recording
import numpy
# A reader that unpacked the whole stream would stop here with MemoryError.
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (1 << 31, hard))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
tracemalloc.start()
try:
    with recording.open(sys.argv[1]) as rec:
        list(rec)
    print("read")
except recording.RecordingError as e:
    print(e)
print(tracemalloc.get_traced_memory()[1] // 1024)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="measures with Linux's resource limits")
def test_a_frame_that_unpacks_to_gigabytes_costs_no_memory(tmp_path):
    path = tmp_path / "bomb.qvr"
    write(path, frames=1)
    data = path.read_bytes()
    state_end = _record_ends(path)[0]
    stream, unpacked = _zlib_bomb(recording.MAX_PAYLOAD - 24)
    assert unpacked > 4 * 10 ** 9, "the stream unpacks to gigabytes"
    fixed = struct.pack("<QIBBHII", 50000, 0, 2, 1, 24, 76800, 76800)
    path.write_bytes(data[:state_end] + _record(b"FRAM", fixed + stream) + _record(b"FRAM", fixed + stream))
    package = os.path.dirname(os.path.dirname(recording.__file__))
    result = subprocess.run([sys.executable, "-c", _BOUNDED, str(path), package], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    said, peak_kb, grown_kb = result.stdout.splitlines()
    assert said == "%s: frame 0: its words unpack to more than the 76800 bytes of a K/N frame (at byte %d)" % (
        path, state_end)
    # Python's own allocations at their peak, and the process's peak beyond its start.
    assert int(peak_kb) < 64 * 1024 and int(grown_kb) < 64 * 1024, (peak_kb, grown_kb)


@pytest.mark.parametrize("damage, says", [
    (lambda b: b"not a recording at all", "not a Quorvan recording"),
    (lambda b: b[:8] + b"\x02" + b[9:], "file header is damaged"),
    (lambda b: b[:200] + bytes([b[200] ^ 0xFF]) + b[201:], "damaged"),
])
def test_bad_files_name_the_file_and_the_place(tmp_path, damage, says):
    path = tmp_path / "bad.qvr"
    write(path)
    data = damage(path.read_bytes())
    path.write_bytes(data)
    with pytest.raises(recording.RecordingError, match=r"bad\.qvr: .*%s.*\(at byte \d+\)" % says):
        with recording.open(path) as rec:
            list(rec)


def test_a_newer_version_is_refused(tmp_path):
    path = tmp_path / "new.qvr"
    write(path, major=2)
    with pytest.raises(recording.RecordingError,
                       match="format version 2.0 is newer than this reader, which reads version 1.x: update quorvan"):
        recording.open(path)


def _column_offset(col):
    return 10 if col == 0 else 9 - col // 8


def test_replay_decodes_through_the_library(sim, tmp_path):
    path = tmp_path / "r.qvr"
    write(path)
    sim.replay(path, fast=True)
    rows, cols = np.mgrid[0:120, 0:160]
    offsets = np.vectorize(_column_offset)(cols)
    with quorvan.Sensor() as s:
        assert s.serial_number == "00BEEF"
        for i in range(3):
            k, n = s.capture_kn()
            assert np.array_equal(k, np.clip(1500 - ((5 * cols + rows + i) % 1400) - offsets, 0, 1500))
            assert np.array_equal(n, np.minimum(2 * ((cols + rows) % 200), 255))
        assert s.speed_mode == 30, "the recorded change"
        with pytest.raises(quorvan.FrameTimeoutError):
            s.capture_kn()
    sim.reset()
    assert not sim.replaying()


@pytest.mark.parametrize("grab, reason, words", [
    # Three K/N frames are served; the fourth wait finds the end.
    (lambda s: [s.capture_kn() for _ in range(4)], "end of recording",
     "the recording has no more frames: the replay reached its end; ask for no more frames"),
    (lambda s: s.capture_h(), "wrong kind", "the recording holds no frames of the kind asked for"),
], ids=["past-the-end", "other-kind"])
def test_a_replay_that_gives_no_frame_says_why(sim, tmp_path, grab, reason, words):
    path = tmp_path / "r.qvr"
    write(path)
    sim.replay(path, fast=True)
    with quorvan.Sensor() as s:
        with pytest.raises(quorvan.FrameTimeoutError) as e:
            grab(s)
    assert e.value.reason == reason and words in str(e.value)


def test_replay_of_a_bad_file_raises(sim, tmp_path):
    path = tmp_path / "bad.qvr"
    path.write_bytes(b"QVREC\r\n")
    with pytest.raises(recording.RecordingError, match=r"bad\.qvr: the file is cut short inside its header"):
        sim.replay(path)
    assert not sim.replaying()
