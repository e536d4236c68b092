"""The Python reader against the C++ reader of the tool and the simulator:
over the recording fuzzer's corpus, the bad-file set and every cut of a few
small recordings, both must give the same state, frames (their words as a
CRC-32), setting changes and end, or refuse at the same place with the same
words. The C++ side is tests/recording/recording_dump.cpp, named by
QUORVAN_RECORDING_DUMP (ctest's recording.readers_agree sets it)."""
import os
import subprocess
import zlib

import pytest

from quorvan import recording

DUMP = os.environ.get("QUORVAN_RECORDING_DUMP")
pytestmark = pytest.mark.skipif(not DUMP, reason="set QUORVAN_RECORDING_DUMP to a built quorvan_recording_dump")

_REASON_CODES = {name: code for code, name in recording._REASONS.items()}


def _registers(registers):
    return "".join(" %d:%d:%d" % (t, a, v) for (t, a), v in sorted(registers.items()))


def python_view(path):
    """What the Python reader makes of a file, in the dump program's lines."""
    lines = ["file %s" % path]
    try:
        with recording.open(path) as rec:
            s = rec.state
            texts = (repr(t.encode("utf-8", "replace")).lstrip("b") for t in (s.serial, s.library_version, s.recorder))
            lines.append("state %d %d %d %d %s %s %s%s" % ((s.start_unix_ms, s.sleep_mode, s.speed_mode, s.frequency_mode)
                                                           + tuple(texts) + (_registers(s.registers),)))
            for item in rec:
                if isinstance(item, recording.Frame):
                    lines.append("frame %d %d %s %d %08x" % (item.number, item.time_us, item.kind, item.delivered_bytes,
                                                             zlib.crc32(item.words.tobytes())))
                else:
                    lines.append("setting %d %d %s %d %d %d %d%s" % (
                        item.time_us, item.frames_before, item.call, item.argument, item.target, item.address,
                        item.result, _registers(item.registers)))
            if rec.end is not None:
                lines.append("end %d %d %d" % (rec.end.time_us, rec.end.frames, _REASON_CODES[rec.end.reason]))
            lines.append("complete" if rec.complete else "truncated")
            assert rec.truncated == (not rec.complete)
    except recording.RecordingError as e:
        lines.append("error %s" % e)
    return lines


def _normalise(lines):
    """The dump's texts are hex bytes; Python's are decoded with replacement."""
    out = []
    for line in lines:
        if line.startswith("state "):
            f = line.split(" ")
            # Python holds the texts as text: compare what the bytes decode to.
            f[5:8] = [repr(bytes.fromhex("" if h == "-" else h).decode("utf-8", "replace").encode("utf-8", "replace"))
                      .lstrip("b") for h in f[5:8]]
            line = " ".join(f)
        out.append(line)
    return out


def _dump(*args):
    result = subprocess.run([DUMP] + list(args), capture_output=True, text=True, errors="replace", timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def _by_file(lines):
    files, current = [], None
    for line in lines:
        if line.startswith("file "):
            current = [line]
            files.append(current)
        else:
            current.append(line)
    return files


def _corpus(source_root):
    folder = os.path.join(source_root, "fuzz", "corpus", "recording_fuzzer")
    return sorted(os.path.join(folder, name) for name in os.listdir(folder))


@pytest.fixture(scope="module")
def bad_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bad")
    return _dump("--bad-files", str(folder))


def _agree(paths):
    cxx = _by_file(_normalise(_dump(*paths)))
    assert len(cxx) == len(paths)
    outcomes = set()
    for path, want in zip(paths, cxx):
        assert python_view(path) == want, path
        outcomes.add(want[-1].split(" ")[0])
    return outcomes


def test_the_fuzz_corpus(source_root):
    outcomes = _agree(_corpus(source_root))
    assert outcomes >= {"complete", "truncated", "error"}, "the corpus lost a kind of file"


def test_the_bad_file_set(bad_files):
    sample, bad = bad_files[0], bad_files[1:]
    assert _agree([sample]) == {"complete"}
    assert len(bad) >= 40
    assert _agree(bad) == {"error"}, "every bad file is refused"


def test_signed_fields_at_their_limits(tmp_path):
    """Negative and limit values in every signed field (modes, a setting's
    argument and result), the top bit in unsigned times and register bytes:
    both readers give the same numbers, so neither takes a signed field as
    unsigned or the other way round."""
    paths = _dump("--extreme-files", str(tmp_path))
    assert len(paths) == 4
    assert _agree(paths) == {"complete"}
    with recording.open(paths[1]) as rec:  # the lowest: every signed field at its minimum
        assert (rec.state.sleep_mode, rec.state.speed_mode, rec.state.frequency_mode) == (-2 ** 31,) * 3
        change = [item for item in rec if not isinstance(item, recording.Frame)][0]
        assert (change.argument, change.result) == (-2 ** 31, -2 ** 31)


# Every cut of three files through both readers: minutes under a sanitizer
# on two busy cores, far past the suite's minute for one test.
@pytest.mark.timeout(540)
def test_every_cut(source_root, bad_files, tmp_path):
    corpus = _corpus(source_root)
    small = [bad_files[0]] + [p for p in corpus if os.path.basename(p) in
                              ("two_kn_frames_and_a_change", "h_frame_cut_short")]
    assert len(small) == 3
    name = str(tmp_path / "cut.qvr")
    for source in small:
        with open(source, "rb") as f:
            data = f.read()
        cuts, current = {}, None
        for line in _normalise(_dump("--cuts", source, name)):
            if line.startswith("cut "):
                current = cuts.setdefault(int(line[4:]), [])
            else:
                current.append(line)
        assert sorted(cuts) == list(range(len(data) + 1))
        outcomes = set()
        for n in range(len(data) + 1):
            with open(name, "wb") as f:
                f.write(data[:n])
            assert python_view(name) == cuts[n], "%s cut at %d" % (source, n)
            outcomes.add(cuts[n][-1].split(" ")[0])
        assert "truncated" in outcomes and "error" in outcomes
