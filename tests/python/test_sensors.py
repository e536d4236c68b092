"""Several sensors through the handle library: quorvan.sensors(), Sensor(serial=, index=, path=),
threads, and the errors that say why. The three simulated sensors of conftest.SENSORS each show a scene
of their own, so a frame delivered to the wrong Sensor is caught by what it shows."""
import gc
import json
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorvan
from quorvan import SleepMode, SpeedMode, FrequencyMode
from quorvan import header as qv

from conftest import SENSORS, SOURCE_ROOT, load_handle_library

HANDLE_LIBRARY, _no_handle_library = load_handle_library()
pytestmark = pytest.mark.skipif(HANDLE_LIBRARY is None, reason="no libquorvan: %s" % _no_handle_library)

SERIALS = [serial for serial, _ in SENSORS]
SCENES = dict(SENSORS)
ROW, COL = np.indices(quorvan.KN_SHAPE)
RAMP_K = (100 + 8 * COL + ROW).astype(np.uint16)


def scene_of(k):
    """Which scene a K image shows: ramp (exact), bars (only the two bar depths) or room (anything else)."""
    if np.array_equal(k, RAMP_K):
        return "ramp"
    if set(np.unique(k).tolist()) == {150, 400}:
        return "bars"
    return "room" if len(np.unique(k)) > 50 else "unknown"


@pytest.fixture
def entries():
    return quorvan.sensors()


@pytest.fixture
def opened():
    """Opens Sensors by keyword and, whatever the test did, closes them and loads their defaults."""
    sensors = []

    def open_sensor(**selector):
        s = quorvan.Sensor(**selector).open()
        sensors.append(s)
        return s

    yield open_sensor
    for s in sensors:
        if s.is_open:
            s.set_sleep(SleepMode.AWAKE)
            s.init_defaults()
            s.close()


def test_lists_every_sensor_present(entries):
    assert [(e.index, e.serial, e.simulated, e.in_use) for e in entries] == \
        [(i, serial, True, False) for i, serial in enumerate(SERIALS)]
    assert len({e.path for e in entries}) == 3 and all(e.path for e in entries)
    with quorvan.Sensor(index=1):
        assert [e.in_use for e in quorvan.sensors()] == [False, True, False]
    assert not any(e.in_use for e in quorvan.sensors())


@pytest.mark.parametrize("selector, serial", [
    (dict(serial="1A2B3C"), "1A2B3C"),
    (dict(serial="beef"), "00BEEF"),       # any case, leading zeros optional
    (dict(serial=0xC0FFEE), "C0FFEE"),
    (dict(index=1), "00BEEF"),
    (dict(index=2), "C0FFEE"),
    (dict(path=1), "00BEEF"),              # the path quorvan.sensors() gives for index 1
], ids=["serial", "serial-short-lower", "serial-int", "index-1", "index-2", "path"])
def test_opens_the_sensor_asked_for(entries, opened, selector, serial):
    if "path" in selector:
        selector = dict(path=entries[selector["path"]].path)
    s = opened(**selector)
    entry = next(e for e in entries if e.serial == serial)
    assert (s.serial_number, s.path, s.is_open) == (serial, entry.path, True)
    assert scene_of(s.capture_kn()[0]) == SCENES[serial]
    assert s.info == quorvan.SensorInfo(version=HANDLE_LIBRARY.quorvan_version().decode(), serial_number=serial,
                                        sleep_mode=SleepMode.AWAKE, speed_mode=SpeedMode.FPS_20,
                                        frequency_mode=FrequencyMode.MODE_0)
    s.close()
    assert not s.is_open and s.path is None


@pytest.mark.parametrize("kind", ["kn", "k", "h"])
def test_frames_carry_the_library_record(opened, kind):
    s = opened(serial="1A2B3C")
    before = quorvan.clock_ns()
    frames = list(s.frames(3, kind=kind))
    assert [f.index for f in frames] == [0, 1, 2] and all(f.ok for f in frames)
    # Every grab on the handle counts, so the sequence goes on from the earlier ones.
    assert [f.sequence - frames[0].sequence for f in frames] == [0, 1, 2]
    assert before <= frames[0].arrival_ns <= frames[1].arrival_ns <= frames[2].arrival_ns <= quorvan.clock_ns()
    image = frames[0].h if kind == "h" else frames[0].k
    assert image.shape == (quorvan.H_SHAPE if kind == "h" else quorvan.KN_SHAPE)
    if kind != "h":
        np.testing.assert_array_equal(frames[0].k, RAMP_K)
    assert (frames[0].n is None) == (kind != "kn")


def test_a_frame_shows_its_record_not_its_samples(opened):
    frame = next(opened(serial="1A2B3C").frames(1))
    text = repr(frame)
    assert text.startswith("Frame(index=0, result=0 ok, wait=") and "k=160x120, n=160x120" in text, text
    assert "sequence=%d" % frame.sequence in text and len(text) < 200, text


def test_two_sensors_stream_in_two_threads_each_its_own_frames(opened):
    # And a setting on a third sensor while the two stream.
    a, b, c = opened(serial="1A2B3C"), opened(index=1), opened(serial="C0FFEE")
    seen = {}

    def grab(sensor):
        seen[sensor.serial_number] = [(f.sequence, scene_of(f.k), f.ok) for f in sensor.frames(15)]

    threads = [threading.Thread(target=grab, args=(s,)) for s in (a, b)]
    for t in threads:
        t.start()
    c.set_speed(SpeedMode.FPS_30)
    c.set_freq(FrequencyMode.MODE_2)
    assert (c.speed_mode, c.frequency_mode) == (SpeedMode.FPS_30, FrequencyMode.MODE_2)
    for t in threads:
        t.join()
    for serial in ("1A2B3C", "00BEEF"):
        sequences, scenes, complete = zip(*seen[serial])
        assert set(scenes) == {SCENES[serial]} and all(complete), serial
        assert list(sequences) == list(range(sequences[0], sequences[0] + 15))
    # The others kept their own modes.
    assert (a.speed_mode, b.speed_mode) == (SpeedMode.FPS_20, SpeedMode.FPS_20)


def test_one_sensor_from_several_threads(opened):
    # The library pairs each query's requests under the handle's lock; interleaved, one thread
    # would read another's register.
    s = opened(index=2)
    s.set_speed(SpeedMode.FPS_25)
    s.set_freq(FrequencyMode.MODE_1)
    wrong = []
    queries = [("speed_mode", SpeedMode.FPS_25), ("frequency_mode", FrequencyMode.MODE_1),
               ("sleep_mode", SleepMode.AWAKE)]

    def ask(name, want):
        for _ in range(25):
            try:
                got = getattr(s, name)
            except quorvan.QuorvanError as e:
                got = e
            if got != want:
                wrong.append((name, got))

    threads = [threading.Thread(target=ask, args=q) for q in queries * 2]
    threads.append(threading.Thread(target=lambda: list(s.frames(10))))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


@pytest.mark.parametrize("selector, function, says", [
    (dict(serial="ABCDEF"), "quorvan_open_serial", "no sensor with serial number ABCDEF"),
    (dict(index=3), "quorvan_open_index", "no sensor at index 3"),
    (dict(path="\\\\?\\usb#no-such-sensor"), "quorvan_open_path", "no sensor at path"),
], ids=["serial", "index", "path"])
def test_not_found_lists_the_serials_present(selector, function, says):
    with pytest.raises(quorvan.SensorNotFoundError) as e:
        quorvan.Sensor(**selector).open()
    assert isinstance(e.value, quorvan.NoDeviceError)
    assert (e.value.function, e.value.result, e.value.reason) == (function, qv.QUORVAN_ERROR_NOT_FOUND, "not found")
    assert says in str(e.value) and all(serial in str(e.value) for serial in SERIALS)
    assert [p.serial for p in e.value.present] == SERIALS


def test_a_sensor_is_open_once(entries, opened):
    holder = opened(index=1)
    for selector in (dict(index=1), dict(serial="00BEEF"), dict(path=entries[1].path)):
        with pytest.raises(quorvan.SensorInUseError) as e:
            quorvan.Sensor(**selector).open()
        assert (e.value.reason, e.value.holder, e.value.result) == ("in use", "this process", qv.QUORVAN_ERROR_IN_USE)
        assert "00BEEF" in str(e.value) and repr(holder) in str(e.value)
    assert holder.capture_kn() is not None  # the refused opens took nothing from the holder
    # Opening an open Sensor again is no second open.
    assert holder.open() is holder
    holder.close()
    with quorvan.Sensor(serial="00BEEF") as again:
        assert again.serial_number == "00BEEF"


def test_a_dropped_sensor_lets_go_of_its_sensor():
    quorvan.Sensor(index=2).open()  # never closed; gone with its last reference
    gc.collect()
    with quorvan.Sensor(index=2) as s:
        assert s.serial_number == "C0FFEE"


@pytest.mark.parametrize("selector, error", [
    (dict(serial="12345G"), ValueError),
    (dict(serial="1234567"), ValueError),
    (dict(serial=""), ValueError),
    (dict(serial=0x1000000), ValueError),
    (dict(serial=-1), ValueError),
    (dict(serial=1.5), TypeError),
    (dict(serial=True), TypeError),
    (dict(index=-1), ValueError),
    (dict(index=True), TypeError),
    (dict(index="0"), TypeError),
    (dict(path=""), ValueError),
    (dict(path="a\0b"), ValueError),
    (dict(path="x" * qv.QUORVAN_PATH_CHARS), ValueError),
    (dict(path=7), TypeError),
    (dict(serial="1A2B3C", index=0), TypeError),
], ids=["serial-not-hex", "serial-long", "serial-empty", "serial-25-bits", "serial-negative", "serial-float",
        "serial-bool", "index-negative", "index-bool", "index-str", "path-empty", "path-nul", "path-long",
        "path-int", "two-selectors"])
def test_a_selector_no_sensor_can_match_is_refused_at_once(selector, error):
    with pytest.raises(error):
        quorvan.Sensor(**selector)


@pytest.mark.parametrize("cause, reason, words", [
    (lambda s: s.set_sleep(SleepMode.ASLEEP), "asleep", "asleep"),
    (lambda s: s.stop_stream(), "stream stopped", "stream is stopped"),
], ids=["asleep", "stopped"])
def test_a_frame_timeout_says_why(opened, cause, reason, words):
    s = opened(serial="00BEEF")
    cause(s)
    with pytest.raises(quorvan.FrameTimeoutError) as e:
        s.capture_kn()
    assert (e.value.function, e.value.result, e.value.reason) == ("quorvan_grab_kn", qv.QUORVAN_ERROR_TIMEOUT, reason)
    assert words in str(e.value) and "00BEEF" in str(e.value)
    frames = list(s.frames(2, on_error="yield"))
    assert [f.result for f in frames] == [qv.QV_IMAGE_TIMEOUT] * 2 and not frames[0].ok
    s.start_stream()


def test_closing_while_another_thread_streams(opened):
    s = opened(index=0)
    started, ended = threading.Event(), []

    def stream():
        try:
            for _ in s.frames():
                started.set()
        except quorvan.NoDeviceError as e:
            ended.append(e.reason)

    t = threading.Thread(target=stream)
    t.start()
    assert started.wait(10)
    s.close()
    t.join(10)
    assert not t.is_alive() and ended == ["closed"]
    with pytest.raises(quorvan.NoDeviceError) as e:
        s.capture_k()
    assert e.value.reason == "not open"


def test_calls_on_a_sensor_never_opened_say_so():
    s = quorvan.Sensor(serial="00BEEF")
    assert not s.is_open and "serial='00BEEF'" in repr(s)
    for call in (s.capture_k, lambda: s.speed_mode, lambda: s.read_register(0x51, 0x7022), lambda: s.frames(1),
                 lambda: s.serial_number):
        with pytest.raises(quorvan.NoDeviceError) as e:
            call()
        assert e.value.reason == "not open"
    s.close()  # nothing to close


def test_registers_through_a_handle(opened):
    s = opened(index=1)
    s.write_register(0x50, 0x7022, 0x01)  # the sleep register: asleep
    assert s.read_register(0x51, 0x7022) == 0x01 and s.sleep_mode == SleepMode.ASLEEP
    s.set_sleep(SleepMode.AWAKE)


# --- Sensor() and the handles keep the default sensor apart ------------------------------

def test_the_default_sensor_is_reached_one_way_at_a_time(sim):
    with quorvan.Sensor() as default:
        for selector in (dict(index=0), dict(serial=SERIALS[0])):
            with pytest.raises(quorvan.SensorInUseError) as e:
                quorvan.Sensor(**selector).open()
            assert e.value.holder == "this process" and "Sensor()" in str(e.value)
        assert quorvan.sensors()[0].in_use
        with quorvan.Sensor(index=1) as other:  # another sensor beside Sensor() is fine
            assert scene_of(other.capture_kn()[0]) == "bars"
        default.capture_kn()
    with quorvan.Sensor(index=0):
        with pytest.raises(quorvan.SensorInUseError) as e:
            quorvan.Sensor().open()
        assert e.value.function == "InitImageDriver" and sim.open_handles() == 0
    with quorvan.Sensor() as default:
        assert default.is_open


# --- a sensor unplugged, and one held by another program -------------------------------------

def _python(code, **variables):
    """Runs code in a new Python on the handle library of these tests, with the given QUORVAN_SIM_ variables."""
    env = dict(os.environ, QUORVAN_HANDLE_LIBRARY=HANDLE_LIBRARY.path, **variables)
    if SOURCE_ROOT:
        env["PYTHONPATH"] = os.path.join(SOURCE_ROOT, "python")
    return subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


STREAM_ALL = r"""
import json, threading, quorvan
results = {}
def grab(sensor):
    frames = []
    try:
        for f in sensor.frames(20):
            frames.append(int(f.k[0, 0]) if f.ok else -1)
        results[sensor.serial_number] = ["done", frames]
    except quorvan.QuorvanError as e:
        results[sensor.serial_number] = [type(e).__name__, e.reason, str(e), len(frames)]
sensors = [quorvan.Sensor(index=i).open() for i in range(3)]
threads = [threading.Thread(target=grab, args=(s,)) for s in sensors]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(results))
"""


def test_an_unplugged_sensor_fails_alone():
    # From its 60th request on, every request to the second sensor fails, as when it is pulled out
    # while it streams: its own Sensor says it does not answer, the other two stream on.
    gone = ",".join("sensor1:req=%d" % i for i in range(60, 3060))
    run = _python(STREAM_ALL, QUORVAN_SIM_FAULTS=gone)
    out, err = run.communicate(timeout=120)
    assert run.returncode == 0, err
    results = json.loads(out)
    assert results["1A2B3C"] == ["done", [100] * 20]  # K(0, 0) of the ramp
    assert results["C0FFEE"][0] == "done" and -1 not in results["C0FFEE"][1]
    kind, reason, message, _ = results["00BEEF"]
    assert (kind, reason) == ("FrameTimeoutError", "no answer") and "00BEEF" in message


def test_the_sequence_counts_every_grab_whatever_its_result():
    # Complete frames, then damaged ones (a word loses its tag from 1 s to 1.5 s on the virtual clock), then
    # complete again, then timeouts while the sensor sleeps: the sequence rises by one each time.
    run = _python(r"""
import json, quorvan
with quorvan.Sensor(serial="1A2B3C") as s:
    seen = [(f.sequence, f.result) for f in s.frames(40, on_error="yield")]
    s.set_sleep(quorvan.SleepMode.ASLEEP)
    seen += [(f.sequence, f.result) for f in s.frames(2, on_error="yield")]
print(json.dumps(seen))
""", QUORVAN_SIM_CLOCK="virtual", QUORVAN_SIM_FAULTS="untag=5@1-1.5")
    out, err = run.communicate(timeout=60)
    assert run.returncode == 0, err
    sequences, results = zip(*json.loads(out))
    assert list(sequences) == list(range(sequences[0], sequences[0] + len(sequences)))
    assert {qv.QV_IMAGE_OK, qv.QV_IMAGE_BAD_WORD, qv.QV_IMAGE_TIMEOUT} <= set(results), results
    assert results[-2:] == (qv.QV_IMAGE_TIMEOUT,) * 2


def test_settings_saved_by_serial_load_back(opened, tmp_path):
    path = str(tmp_path / "rig.json")
    a, b = opened(serial="1A2B3C"), opened(serial="00BEEF")
    a.set_speed(SpeedMode.FPS_30)
    b.set_freq(FrequencyMode.MODE_2)
    b.set_sleep(SleepMode.ASLEEP)
    a.save_settings(path)
    b.save_settings(path)  # beside a's, which stays
    a.init_defaults()
    b.init_defaults()
    b.load_settings(path)
    a.load_settings(path)
    assert (a.sleep_mode, a.speed_mode, a.frequency_mode) == (SleepMode.AWAKE, SpeedMode.FPS_30, FrequencyMode.MODE_0)
    assert (b.sleep_mode, b.speed_mode, b.frequency_mode) == (SleepMode.ASLEEP, SpeedMode.FPS_20, FrequencyMode.MODE_2)
    with open(path) as f:
        doc = json.load(f)
    assert doc == {"quorvan_settings": 1, "sensors": [
        dict(serial_number="1A2B3C", sleep_mode=0, speed_mode=30, frequency_mode=0),
        dict(serial_number="00BEEF", sleep_mode=1, speed_mode=20, frequency_mode=2)]}
    assert os.listdir(str(tmp_path)) == ["rig.json"]
    c = opened(serial="C0FFEE")
    with pytest.raises(quorvan.SettingsFileError, match="holds no settings for the sensor C0FFEE"):
        c.load_settings(path)


@pytest.mark.parametrize("text, words", [
    ("", "no JSON object"),
    ('{"sensors": []}', 'no "quorvan_settings" version'),
    ('{"quorvan_settings": 2, "sensors": []}', "version 2"),
    ('{"quorvan_settings": 1, "sensors": [{"serial_number": "1A2B3C", "sleep_mode": 0, "speed_mode": 17, '
     '"frequency_mode": 0}]}', "speed_mode 17 is not one the sensor takes (15, 20, 25, 30)"),
    ('{"quorvan_settings": 1, "sensors": [{"serial_number": "1A2B3C", "sleep_mode": true, "speed_mode": 20, '
     '"frequency_mode": 0}]}', "sleep_mode true"),
    ('{"quorvan_settings": 1, "sensors": [{"serial_number": "XYZ", "sleep_mode": 0, "speed_mode": 20, '
     '"frequency_mode": 0}]}', "no serial_number"),
], ids=["empty", "no-version", "newer", "speed", "bool", "serial"])
def test_a_file_that_is_no_settings_file_is_refused(opened, tmp_path, text, words):
    path = tmp_path / "bad.json"
    path.write_text(text)
    s = opened(serial="1A2B3C")
    with pytest.raises(quorvan.SettingsFileError, match=re.escape(words)):
        s.load_settings(str(path))
    with pytest.raises(quorvan.SettingsFileError):
        s.save_settings(str(path))
    assert path.read_text() == text


def test_an_absent_sensor_is_not_listed_nor_found():
    run = _python(r"""
import quorvan
print(" ".join(e.serial for e in quorvan.sensors()))
try:
    quorvan.Sensor(serial="00BEEF").open()
except quorvan.SensorNotFoundError as e:
    print(e)
""", QUORVAN_SIM_FAULTS="sensor1:absent")
    out, err = run.communicate(timeout=60)
    listed, message = out.splitlines()
    assert listed == "1A2B3C C0FFEE", err
    assert "no sensor with serial number 00BEEF: present: 1A2B3C (index 0), C0FFEE (index 1)" == message


def test_a_sensor_another_program_holds(tmp_path):
    # Programs that share a simulated sensor's state file share the sensor, and its lock.
    state = str(tmp_path / "shared.state")
    holder = _python(r"""
import sys, quorvan
with quorvan.Sensor(serial="C0FFEE"):
    print("open", flush=True)
    sys.stdin.readline()
""", QUORVAN_SIM_STATE=state)
    try:
        assert holder.stdout.readline().strip() == "open", holder.stderr.read()
        other = _python(r"""
import quorvan
print([e.in_use for e in quorvan.sensors()])
try:
    quorvan.Sensor(index=2).open()
except quorvan.SensorInUseError as e:
    print(e.holder)
    print(e)
try:
    quorvan.Sensor(serial="C0FFEE").open()
except quorvan.QuorvanError as e:
    print(e.reason)
""", QUORVAN_SIM_STATE=state)
        out, err = other.communicate(timeout=60)
        in_use, who, message, by_serial = out.splitlines()
        assert (in_use, who) == ("[False, False, True]", "another program"), err
        assert "C0FFEE" in message or "index 2" in message
        # Its serial number cannot be read while another program holds it: not found by it.
        assert by_serial == "not found", err
    finally:
        holder.communicate("\n", timeout=60)


@pytest.mark.parametrize("sensors", ["1A2B3C,002B3C", "002B3C,1A2B3C"])
def test_a_serial_opens_its_own_sensor_never_one_it_is_the_tail_of(sensors):
    # Serial numbers compare whole: 2B3C is 002B3C, and the tail of 1A2B3C names no sensor.
    run = _python(r"""
import json, quorvan
answers = {}
for asked in ["1A2B3C", "002B3C", "2B3C", "2b3c", "A2B3C", "B3C", "3C"]:
    try:
        with quorvan.Sensor(serial=asked) as s:
            answers[asked] = s.serial_number
    except quorvan.SensorNotFoundError:
        answers[asked] = None
print(json.dumps(answers))
""", QUORVAN_SIM_SENSORS=sensors)
    out, err = run.communicate(timeout=60)
    assert run.returncode == 0, err
    assert json.loads(out) == {"1A2B3C": "1A2B3C", "002B3C": "002B3C", "2B3C": "002B3C", "2b3c": "002B3C",
                               "A2B3C": None, "B3C": None, "3C": None}


def test_a_sensor_held_by_serial_rides_through_an_unplug():
    # Sensor 1 (00BEEF, bars) unplugged from 1 s to 2 s after its first open, on the real clock: its Sensor
    # answers "unplugged" within the gap, then its own frames again with the speed it had set; the events,
    # watched from another thread, tell the removal and the arrival.
    run = _python(r"""
import json, threading, time, quorvan
quorvan.wait_event(0)  # the sensors present now are known
events = []
watch = threading.Thread(target=lambda: events.extend([e.kind, e.serial] for e in quorvan.events(timeout=1.5)))
watch.start()
seen, start = [], time.monotonic()
with quorvan.Sensor(serial="00BEEF") as s:
    s.set_speed(quorvan.SpeedMode.FPS_25)
    while time.monotonic() - start < 8 and not (seen and seen[-1] == "frame" and "unplugged" in seen):
        try:
            s.capture_kn()
            if not seen or seen[-1] != "frame":
                seen.append("frame")
        except quorvan.FrameTimeoutError as e:
            if not seen or seen[-1] != e.reason:
                seen.append(e.reason)
            time.sleep(0.01)
    state = list(s.unplug_state)
    speed = int(s.speed_mode)
watch.join()
print(json.dumps([seen, state, speed, events]))
""", QUORVAN_SIM_FAULTS="sensor1:absent@1-2")
    out, err = run.communicate(timeout=60)
    assert run.returncode == 0, err
    seen, (unplugged, replugs, missed), speed, events = json.loads(out)
    assert seen == ["frame", "unplugged", "frame"], seen
    assert (unplugged, replugs, speed) == (False, 1, 25)
    assert missed > 0
    assert events == [["left", "00BEEF"], ["arrived", "00BEEF"]], events
