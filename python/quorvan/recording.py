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
stacks). A recording cut short reads up to its last whole frame and is marked
as such (rec.truncated, rec.complete, rec.end); a damaged or foreign file
raises RecordingError with the file, the byte offset and what is wrong, in the
words of the tool's own reader.
"""
import builtins
import os
import struct
import zlib
from collections import namedtuple

import numpy as np

from . import _reasons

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
Frame.__doc__ = """One frame: its number (0, 1, ..., the number ``quorvan convert`` gives it in
frames.csv and its file names), arrival in µs since the stream start, kind "H" or "KN", the byte count
the driver reported, and its words (240 rows)."""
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


def _frame_name(kind):
    return "an H" if kind == "H" else "a K/N"


class Recording:
    """A recording opened for reading; iterate it for its frames and changes.

    It reads and refuses exactly the files the tool's reader does, with the same
    messages: each record's checksums, every field against the format, each
    frame's words unpacked to no more than the frame's size (a frame whose words
    would unpack to more is refused after one byte too many, so a hostile file
    costs no memory)."""

    def __init__(self, path):
        self.path = str(path)
        self._file = builtins.open(path, "rb")
        self._known = False  # read through to its end: _end is known
        self._end = None
        try:
            self._size = os.fstat(self._file.fileno()).st_size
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

    @property
    def end(self):
        """The End record, or None when the recording lacks it (cut short)."""
        self._read_through()
        return self._end

    @property
    def complete(self):
        """True when the recording has its end record."""
        return self.end is not None

    @property
    def truncated(self):
        """True when the recording lacks its end record: it was cut short, by a
        crash, a killed process, a full disk or a pulled cable, inside a record
        or between two. Every whole frame before the cut still reads."""
        return not self.complete

    @property
    def problem(self):
        """What is wrong with the recording, in the words the tool uses (its
        convert warns with them), or None: today only a recording cut short."""
        return _reasons.text("cut short") if self.truncated else None

    def _read_through(self):
        # Checksums and fields only, words not unpacked: the quick pass the
        # tool makes before a replay. Raises RecordingError as iterating does.
        if not self._known:
            for _ in self._items(unpack=False):
                pass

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
            self._fail(8, "format version %d.%d is newer than this reader, which reads version %d.x: update quorvan"
                       % (major, minor, VERSION_MAJOR))
        if major < VERSION_MAJOR:
            self._fail(8, "format version %d.%d is not one this reader knows" % (major, minor))
        self.version = (major, minor)
        record = self._record(16, 0)
        if record is None:
            self._fail(16, "the file is cut short inside its state record, before the first frame")
        kind, payload, at, self._first = record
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

    def _record(self, at, frames):
        """(type, payload, offset, next offset) of the whole record at `at`; None
        at the end of the file or inside a record cut short. frames: how many
        came before, to name a damaged frame."""
        if at >= self._size:
            return None
        if self._size - at < 16:
            return None
        self._file.seek(at)
        head = self._file.read(16)
        if len(head) < 16:
            self._fail(at, "the file could not be read")
        kind, length, crc, head_crc = struct.unpack("<4sIII", head)
        if zlib.crc32(head[:12]) != head_crc:
            self._fail(at, "a record header is damaged (checksum mismatch)")
        if length > MAX_PAYLOAD:
            self._fail(at, "a record claims %d bytes, more than any record holds (%d)" % (length, MAX_PAYLOAD))
        if self._size - at - 16 < length:
            return None
        payload = self._file.read(length)
        if len(payload) < length:
            self._fail(at, "the file could not be read")
        if zlib.crc32(payload) != crc:
            which = "the record of frame %d" % frames if kind == b"FRAM" else "a record"
            self._fail(at, "%s is damaged (checksum mismatch of its data)" % which)
        return kind, payload, at, at + 16 + length

    def _unpack(self, packed, kind, size, frames, at):
        """The frame's words, unpacked into at most their size plus one byte."""
        which = "frame %d" % frames
        stream = zlib.decompressobj()
        try:
            raw = stream.decompress(packed, size + 1)
        except zlib.error:
            self._fail(at, "%s: its words do not unpack: their zlib stream is damaged" % which)
        if len(raw) > size:
            self._fail(at, "%s: its words unpack to more than the %d bytes of %s frame"
                       % (which, size, _frame_name(kind)))
        if not stream.eof:
            self._fail(at, "%s: its words end inside their zlib stream, after %d of %d bytes"
                       % (which, len(raw), size))
        if len(raw) < size:
            self._fail(at, "%s: its words unpack to %d bytes; %s frame has %d"
                       % (which, len(raw), _frame_name(kind), size))
        if stream.unused_data:
            self._fail(at, "%s: %d bytes follow the end of its words' zlib stream"
                       % (which, len(stream.unused_data)))
        return raw

    def __iter__(self):
        """Frames and SettingChanges in the order they were recorded."""
        return self._items(unpack=True)

    def _items(self, unpack):
        pos, frames, last, end = self._first, 0, 0, None
        while True:
            if end is not None:
                if pos < self._size:
                    self._fail(pos, "%d bytes follow the end record" % (self._size - pos))
                break
            record = self._record(pos, frames)
            if record is None:
                break
            kind, payload, at, pos = record
            if kind == b"FRAM":
                which = "frame %d" % frames
                if len(payload) < 24:
                    self._fail(at, "%s: its record is too short (%d bytes)" % (which, len(payload)))
                time_us, number, code, encoding, fixed, delivered, size = struct.unpack_from("<QIBBHII", payload)
                kind_name = _KINDS.get(code)
                if number != frames:
                    self._fail(at, "%s is numbered %d" % (which, number))
                if kind_name is None:
                    self._fail(at, "%s has an unknown kind %d" % (which, code))
                if encoding != 1:
                    self._fail(at, "%s has an unknown encoding %d" % (which, encoding))
                if not 24 <= fixed <= len(payload):
                    self._fail(at, "%s: its record is damaged (fixed part of %d bytes)" % (which, fixed))
                shape = H_SHAPE if kind_name == "H" else KN_SHAPE
                expected = shape[0] * shape[1] * 2
                if size != expected:
                    self._fail(at, "%s holds %d bytes of words; %s frame has %d"
                               % (which, size, _frame_name(kind_name), expected))
                if delivered > size:
                    self._fail(at, "%s reports %d bytes delivered, more than its %d" % (which, delivered, size))
                if time_us < last:
                    self._fail(at, "%s arrived before the record before it" % which)
                words = None
                if unpack:
                    raw = self._unpack(payload[fixed:], kind_name, size, frames, at)
                    words = np.frombuffer(raw, "<u2").reshape(shape)
                last = time_us
                frames += 1
                yield Frame(number, time_us, kind_name, delivered, words)
            elif kind == b"SETC":
                try:
                    time_us, before, call, target, address, argument, result, count = struct.unpack_from(
                        "<QIBBHiiH", payload)
                    registers = _registers(payload, 26, count)
                except struct.error:
                    self._fail(at, "a setting change is damaged: its fields overrun it")
                if call not in _CALLS:
                    self._fail(at, "a setting change names an unknown call %d" % call)
                if before != frames:
                    self._fail(at, "a setting change says %d frames came before it, but %d did" % (before, frames))
                if time_us < last:
                    self._fail(at, "a setting change is dated before the record before it")
                last = time_us
                yield SettingChange(time_us, before, _CALLS[call], argument, target, address, result, registers)
            elif kind == b"ENDS":
                if len(payload) < 13:
                    self._fail(at, "the end record is damaged: its fields overrun it")
                time_us, count, reason = struct.unpack_from("<QIB", payload)
                if reason not in _REASONS:
                    self._fail(at, "the end record names an unknown reason")
                if count != frames:
                    self._fail(at, "the end record counts %d frames, but the file holds %d" % (count, frames))
                end = End(time_us, count, _REASONS[reason])
            elif kind == b"STAT":
                self._fail(at, "a second state record")
            # Other record types belong to newer minor versions: skipped.
        self._end, self._known = end, True

    def frames(self):
        """The frames alone."""
        return (item for item in self if isinstance(item, Frame))

    def changes(self):
        """The setting changes alone."""
        return [item for item in self if isinstance(item, SettingChange)]


def open(path):  # noqa: A001 - the module's own open, as in gzip and tarfile
    """Opens a recording; RecordingError when it is none."""
    return Recording(path)
