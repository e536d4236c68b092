"""Reading recordings made with ``quorvan record`` (format: docs/recording.md),
with numpy and the standard library alone: no sensor and no library needed.

    from quorvan import recording
    with recording.open("walk.qvr") as rec:
        print(rec.state.serial, rec.state.speed_mode)
        for frame in rec.frames():
            frame.words            # numpy uint16, 240 x 320 (H) or 240 x 160 (K/N)
            frame.k_words, frame.n_words   # the K and N halves of a K/N frame

The words are the frame as the driver delivered it, tag bits and all. For the
decoded images, replay the recording through the library (simulator.replay,
then Sensor.capture_kn) or convert it (quorvan convert, which writes .npy
stacks). A recording cut short reads up to its last whole frame; a damaged or
foreign file raises RecordingError with the file, the byte offset and what is
wrong.
"""
import builtins
import struct
import zlib
from collections import namedtuple

import numpy as np

MAGIC = b"QVREC\r\n\x1a"
VERSION_MAJOR = 1
VERSION_MINOR = 0
MAX_PAYLOAD = 4 << 20
H_SHAPE = (240, 320)
KN_SHAPE = (240, 160)
_KINDS = {1: "H", 2: "KN"}
_CALLS = {1: "ChangeSleep", 2: "ChangeSpeed", 3: "ChangeFreq", 4: "InitPara", 5: "RegisterWrite"}
_REASONS = {0: "done", 1: "interrupted", 2: "stream lost"}

State = namedtuple("State", "start_unix_ms sleep_mode speed_mode frequency_mode serial library_version "
                            "recorder registers")
State.__doc__ = """The sensor when the recording started: the mode queries' results, Serialnum's
text, GetDLLversion's, the recording program, and registers as a dict
{(target, address): value}."""
Frame = namedtuple("Frame", "number time_us kind delivered_bytes words")
Frame.__doc__ = """One frame: its number (0, 1, ...), arrival in µs since the stream start, kind
"H" or "KN", the byte count the driver reported, and its words (240 rows)."""
Frame.k_words = property(lambda f: f.words[:120] if f.kind == "KN" else None)
Frame.n_words = property(lambda f: f.words[120:] if f.kind == "KN" else None)
SettingChange = namedtuple("SettingChange", "time_us frames_before call argument target address result registers")
SettingChange.__doc__ = """A setting change made during the recording: the call by name ("ChangeSpeed",
...), its argument and result, and the registers read back after it."""
End = namedtuple("End", "time_us frames reason")


class RecordingError(ValueError):
    """A file that is no readable recording; the message names the file and the place."""


def _registers(payload, pos, count):
    out = {}
    for i in range(count):
        target, value, address = struct.unpack_from("<BBH", payload, pos + 4 * i)
        out[(target, address)] = value
    return out


class Recording:
    """A recording opened for reading; iterate it for its frames and changes."""

    def __init__(self, path):
        self.path = str(path)
        self._file = builtins.open(path, "rb")
        self.truncated = False  # it ends inside a record (cut short)
        self.end = None         # the End record when it ended cleanly
        try:
            self._read_header()
        except BaseException:
            self._file.close()
            raise

    def close(self):
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _fail(self, offset, what):
        raise RecordingError("%s: %s (at byte %d)" % (self.path, what, offset))

    def _read_header(self):
        head = self._file.read(16)
        if not head:
            self._fail(0, "the file is empty, not a recording")
        if head[:8] != MAGIC[:len(head[:8])]:
            self._fail(0, "not a Quorvan recording: the file does not start with the QVREC signature")
        if len(head) < 16:
            self._fail(len(head), "the file is cut short inside its header (%d of 16 bytes)" % len(head))
        major, minor, crc = struct.unpack("<HHI", head[8:16])
        if zlib.crc32(head[:12]) != crc:
            self._fail(8, "the file header is damaged (checksum mismatch)")
        if major > VERSION_MAJOR:
            self._fail(8, "format version %d.%d is newer than this reader, which reads version %d.x"
                       % (major, minor, VERSION_MAJOR))
        if major < VERSION_MAJOR:
            self._fail(8, "format version %d.%d is not one this reader knows" % (major, minor))
        self.version = (major, minor)
        record = self._record()
        if record is None:
            self._fail(16, "the file is cut short inside its state record, before the first frame")
        kind, payload, at = record
        if kind != b"STAT":
            self._fail(at, "the first record is not the state record")
        try:
            start, sleep, speed, freq, count = struct.unpack_from("<QiiiH", payload, 0)
            registers = _registers(payload, 22, count)
            pos, texts = 22 + 4 * count, []
            for _ in range(3):
                (n,) = struct.unpack_from("<H", payload, pos)
                if pos + 2 + n > len(payload):
                    raise struct.error("text")
                texts.append(payload[pos + 2:pos + 2 + n].decode("utf-8", "replace"))
                pos += 2 + n
        except struct.error:
            self._fail(at, "the state record is damaged: its fields overrun it")
        self.state = State(start, sleep, speed, freq, texts[0], texts[1], texts[2], registers)
        self._first = self._file.tell()

    def _record(self):
        """(type, payload, offset) of the next whole record, None at the end."""
        at = self._file.tell()
        head = self._file.read(16)
        if not head:
            return None
        if len(head) < 16:
            self.truncated = True
            return None
        kind, length, crc, head_crc = struct.unpack("<4sIII", head)
        if zlib.crc32(head[:12]) != head_crc:
            self._fail(at, "a record header is damaged (checksum mismatch)")
        if length > MAX_PAYLOAD:
            self._fail(at, "a record claims %d bytes, more than any record holds (%d)" % (length, MAX_PAYLOAD))
        payload = self._file.read(length)
        if len(payload) < length:
            self.truncated = True
            return None
        if zlib.crc32(payload) != crc:
            self._fail(at, "a record is damaged (checksum mismatch of its data)")
        return kind, payload, at

    def __iter__(self):
        """Frames and SettingChanges in the order they were recorded."""
        self._file.seek(self._first)
        self.truncated, self.end = False, None
        frames, last = 0, 0
        while True:
            record = self._record()
            if record is None:
                return
            kind, payload, at = record
            if self.end is not None:
                self._fail(at, "a record follows the end record")
            if kind == b"FRAM":
                if len(payload) < 24:
                    self._fail(at, "frame %d: its record is too short" % frames)
                time_us, number, code, encoding, fixed, delivered, size = struct.unpack_from("<QIBBHII", payload)
                kind_name = _KINDS.get(code)
                shape = H_SHAPE if kind_name == "H" else KN_SHAPE
                if number != frames:
                    self._fail(at, "frame %d is numbered %d" % (frames, number))
                if kind_name is None or encoding != 1 or not 24 <= fixed <= len(payload):
                    self._fail(at, "frame %d has an unknown kind or encoding" % frames)
                if size != shape[0] * shape[1] * 2 or delivered > size:
                    self._fail(at, "frame %d holds %d bytes of words; %s frame has %d"
                               % (frames, size, "an H" if kind_name == "H" else "a K/N", shape[0] * shape[1] * 2))
                try:
                    raw = zlib.decompress(payload[fixed:])
                except zlib.error as e:
                    self._fail(at, "frame %d: its words do not unpack (%s)" % (frames, e))
                if len(raw) != size:
                    self._fail(at, "frame %d: its words do not unpack to %d bytes" % (frames, size))
                if time_us < last:
                    self._fail(at, "frame %d arrived before the record before it" % frames)
                last = time_us
                frames += 1
                yield Frame(number, time_us, kind_name, delivered, np.frombuffer(raw, "<u2").reshape(shape))
            elif kind == b"SETC":
                try:
                    time_us, before, call, target, address, argument, result, count = struct.unpack_from(
                        "<QIBBHiiH", payload)
                    registers = _registers(payload, 26, count)
                except struct.error:
                    self._fail(at, "a setting change is damaged: its fields overrun it")
                if call not in _CALLS:
                    self._fail(at, "a setting change names an unknown call %d" % call)
                last = max(last, time_us)
                yield SettingChange(time_us, before, _CALLS[call], argument, target, address, result, registers)
            elif kind == b"ENDS":
                if len(payload) < 13:
                    self._fail(at, "the end record is damaged: its fields overrun it")
                time_us, count, reason = struct.unpack_from("<QIB", payload)
                self.end = End(time_us, count, _REASONS.get(reason, "unknown"))
            elif kind == b"STAT":
                self._fail(at, "a second state record")
            # Other record types belong to newer minor versions: skipped.

    def frames(self):
        """The frames alone."""
        return (item for item in self if isinstance(item, Frame))

    def changes(self):
        """The setting changes alone."""
        return [item for item in self if isinstance(item, SettingChange)]


def open(path):  # noqa: A001 - the module's own open, as in gzip and tarfile
    """Opens a recording; RecordingError when it is none."""
    return Recording(path)
