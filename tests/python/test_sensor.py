import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorvan
from quorvan import FrequencyMode, SleepMode, SpeedMode, simulator
from quorvan import header as qv

from conftest import INSTALLED, SOURCE_ROOT, needs_source

# The ramp scene, decoded.
ROW, COL = np.indices(quorvan.KN_SHAPE)
RAMP_K = (100 + 8 * COL + ROW).astype(np.uint16)
RAMP_N = (2 * ((COL + 2 * ROW) % 128)).astype(np.uint16)
H_ROW, H_COL = np.indices(quorvan.H_SHAPE)
RAMP_H = ((3 * H_COL + H_ROW) % 1024).astype(np.uint16)


def test_loads_the_library_it_should():
    library = quorvan.load_library()
    if INSTALLED:
        # The wheel's own copy, beside the installed package.
        assert library.source == "package"
        assert os.path.samefile(os.path.dirname(library.path), os.path.dirname(quorvan.__file__))
    else:
        assert library.source == "QUORVAN_LIBRARY"
        assert os.path.samefile(quorvan.library_path(), os.environ["QUORVAN_LIBRARY"])


def test_a_library_that_cannot_be_loaded_is_named_in_the_error():
    env = dict(os.environ, QUORVAN_LIBRARY="/nonexistent/libQuorvandll.so")
    if SOURCE_ROOT:
        env["PYTHONPATH"] = os.path.join(SOURCE_ROOT, "python")
    run = subprocess.run([sys.executable, "-c", "import quorvan; quorvan.Sensor()"], env=env,
                         capture_output=True, text=True)
    assert run.returncode != 0
    assert "OSError" in run.stderr and "/nonexistent/libQuorvandll.so (QUORVAN_LIBRARY)" in run.stderr
    assert "unset it" in run.stderr


@needs_source
def test_windows_names_match_the_export_table():
    # The .def file is what the DLL exports; ctypes looks these names up there.
    with open(os.path.join(SOURCE_ROOT, "usb_dll", "Quorvandll.def")) as f:
        exported = set(re.findall(r"==\s*(_\w+@\d+)", f.read()))
    from quorvan._library import FUNCTIONS
    assert {quorvan.decorated_name(name) for name in FUNCTIONS} == exported


def test_info(sim):
    sim.set_serial(0xABC123)
    with quorvan.Sensor() as s:
        info = s.info
    assert info == quorvan.SensorInfo(version=quorvan.DLL_VERSION, serial_number="ABC123",
                                      sleep_mode=SleepMode.AWAKE, speed_mode=SpeedMode.FPS_20,
                                      frequency_mode=FrequencyMode.MODE_0)
    assert isinstance(info.speed_mode, SpeedMode)


def test_version_needs_no_open_sensor(sim):
    assert quorvan.Sensor().version == quorvan.DLL_VERSION


def test_context_manager_opens_and_closes(sim):
    with quorvan.Sensor() as s:
        assert s.is_open and sim.open_handles() == 1 and sim.streaming()
    assert not s.is_open and sim.open_handles() == 0
    with pytest.raises(RuntimeError):
        with quorvan.Sensor():
            raise RuntimeError("inside")
    assert sim.open_handles() == 0


def test_open_waits_on_the_virtual_clock(sim):
    with quorvan.Sensor():
        pass
    assert sim.slept_ms() >= qv.QV_STREAM_SETTLE_MS  # the pause after starting the stream, taken at once


@pytest.mark.parametrize("capture, expected", [
    ("capture_k", (RAMP_K,)),
    ("capture_kn", (RAMP_K, RAMP_N)),
    ("capture_h", (RAMP_H,)),
])
def test_ramp_decodes_exactly(sensor, capture, expected):
    images = getattr(sensor, capture)()
    images = images if isinstance(images, tuple) else (images,)
    assert len(images) == len(expected)
    for image, want in zip(images, expected):
        assert image.dtype == np.uint16 and image.flags.c_contiguous
        np.testing.assert_array_equal(image, want)


def test_capture_into_given_arrays(sensor):
    k = np.full(quorvan.KN_SHAPE, 7, dtype=np.uint16)
    n = np.empty(quorvan.KN_SHAPE, dtype=np.uint16)
    got_k, got_n = sensor.capture_kn(out_k=k, out_n=n)
    assert got_k is k and got_n is n
    np.testing.assert_array_equal(k, RAMP_K)
    np.testing.assert_array_equal(n, RAMP_N)


@pytest.mark.parametrize("out", [
    np.zeros((120, 160), dtype=np.int16),
    np.zeros((160, 120), dtype=np.uint16),
    np.zeros((120, 320), dtype=np.uint16)[:, ::2],
    np.zeros(120 * 160, dtype=np.uint16),
    [0] * (120 * 160),
], ids=["dtype", "shape", "strided", "flat", "list"])
def test_unusable_output_arrays_are_refused(sensor, out):
    before = simulator.request_count()
    with pytest.raises(ValueError):
        sensor.capture_k(out=out)
    assert simulator.request_count() == before


def test_read_only_and_overlapping_outputs_are_refused(sensor):
    frozen = np.zeros(quorvan.KN_SHAPE, dtype=np.uint16)
    frozen.flags.writeable = False
    with pytest.raises(ValueError):
        sensor.capture_k(out=frozen)
    shared = np.zeros(quorvan.KN_SHAPE, dtype=np.uint16)
    with pytest.raises(ValueError):
        sensor.capture_kn(out_k=shared, out_n=shared)


def test_modes_change_and_read_back(sensor):
    sensor.set_speed(SpeedMode.FPS_30)
    sensor.set_freq(2)
    assert (sensor.speed_mode, sensor.frequency_mode) == (SpeedMode.FPS_30, FrequencyMode.MODE_2)
    sensor.set_sleep(SleepMode.ASLEEP)
    assert sensor.sleep_mode is SleepMode.ASLEEP
    sensor.set_sleep(0)
    sensor.init_defaults()
    assert (sensor.speed_mode, sensor.frequency_mode, sensor.sleep_mode) == (20, 0, 0)


def test_registers(sensor):
    simulator.set_register(0x51, 0x7022, 0x02)
    simulator.clear_log()
    assert sensor.read_register(0x51, 0x7022) == 0x02
    sensor.write_register(0x50, 0x7022, 0x01)
    assert simulator.trace() == "R51:7022=02 W50:7022=01"


@pytest.mark.parametrize("call", [
    lambda s: s.read_register(0x100, 0),
    lambda s: s.read_register(-1, 0),
    lambda s: s.read_register(0x51, 0x10000),
    lambda s: s.write_register(0x50, 0x7022, 0x100),
    lambda s: s.set_speed(2**31),
    lambda s: s.set_speed(7),
    lambda s: s.set_speed(17),
    lambda s: s.set_freq(3),
    lambda s: s.set_freq(-1),
    lambda s: s.set_sleep(2),
    lambda s: s.frames(-1),
    lambda s: s.frames(kind="x"),
    lambda s: s.frames(on_error="ignore"),
], ids=["target", "negative", "register", "value", "speed-2**31", "speed-7", "speed-17", "freq-3", "freq--1",
        "sleep-2", "frames-count", "frames-kind", "frames-on_error"])
def test_out_of_range_arguments_are_refused(sensor, call):
    # Refused by the package: nothing reaches the sensor, and the message says what is allowed.
    before = simulator.request_count()
    with pytest.raises(ValueError) as e:
        call(sensor)
    assert simulator.request_count() == before
    assert "got" in str(e.value)


@pytest.mark.parametrize("call", [lambda s: s.set_speed(20.0), lambda s: s.set_freq("1"),
                                  lambda s: s.set_speed(True)], ids=["float", "str", "bool"])
def test_modes_of_the_wrong_type_are_refused(sensor, call):
    before = simulator.request_count()
    with pytest.raises(TypeError):
        call(sensor)
    assert simulator.request_count() == before


def _error(exc_info):
    return type(exc_info.value), exc_info.value.function, exc_info.value.result


# (faults, call, exception, function, result): every failure result reaches
# Python as its own exception with the function and the result.
FAILURES = [
    ("untag=7", lambda s: s.capture_k(), quorvan.BadFrameError, "GetImageK", 3),
    ("untag=19300", lambda s: s.capture_kn(), quorvan.BadFrameError, "GetImageKN", 3),
    ("untag=0", lambda s: s.capture_h(), quorvan.BadFrameError, "GetImageH", 3),
    ("", lambda s: (s.stop_stream(), s.capture_kn()), quorvan.FrameTimeoutError, "GetImageKN", 1),
    ("target=0x51", lambda s: s.speed_mode, quorvan.SettingError, "Speedmode", 99),
    ("target=0x51", lambda s: s.sleep_mode, quorvan.SettingError, "Sleepmode", 4),
    ("target=0x50", lambda s: s.frequency_mode, quorvan.SettingError, "Freqmode", 4),
    ("target=0x51", lambda s: s.set_speed(30), quorvan.SettingError, "ChangeSpeed", 1),
    ("target=0x50", lambda s: s.set_freq(1), quorvan.SettingError, "ChangeFreq", 1),
    ("target=0x51", lambda s: s.init_defaults(), quorvan.SettingError, "InitPara", 1),
    ("target=0x50", lambda s: s.serial_number, quorvan.QuorvanError, "Serialnum", "------"),
    ("target=0x51", lambda s: s.read_register(0x51, 0x7022), quorvan.QuorvanError, "RegisterRead", 0),
    ("target=0x50", lambda s: s.write_register(0x50, 0x7022, 1), quorvan.QuorvanError, "RegisterWrite", 0),
]


@pytest.mark.parametrize("faults, call, exception, function, result", FAILURES,
                         ids=["%s-%s" % (f[3], f[0] or "none") for f in FAILURES])
def test_failures_raise_their_exception(sensor, faults, call, exception, function, result):
    if faults:
        simulator.add_faults(faults)
    with pytest.raises(quorvan.QuorvanError) as e:
        call(sensor)
    assert _error(e) == (exception, function, result)


def test_open_failures(sim):
    sim.add_faults("absent")
    with pytest.raises(quorvan.NoDeviceError) as e:
        quorvan.Sensor().open()
    assert _error(e) == (quorvan.NoDeviceError, "InitImageDriver", 2)

    sim.clear_faults()
    sim.attach(True)  # "absent" unplugged the sensor
    sim.add_faults("open")
    with pytest.raises(quorvan.QuorvanError) as e:
        quorvan.Sensor().open()
    assert _error(e) == (quorvan.QuorvanError, "InitImageDriver", 1)
    assert sim.open_handles() == 0


def test_calls_on_a_closed_sensor_make_no_request(sim):
    s = quorvan.Sensor()
    for call, function in [(s.capture_k, "GetImageK"), (lambda: s.speed_mode, "Speedmode"),
                           (lambda: s.read_register(0x51, 0x7022), "RegisterRead")]:
        with pytest.raises(quorvan.NoDeviceError) as e:
            call()
        assert (e.value.function, e.value.result) == (function, None)
    assert sim.request_count() == 0


def test_a_failed_close_leaves_the_sensor_open(sim):
    s = quorvan.Sensor().open()
    sim.add_faults("close*1")
    with pytest.raises(quorvan.QuorvanError) as e:
        s.close()
    assert _error(e) == (quorvan.QuorvanError, "FreeImageDriver", 1)
    assert s.is_open
    s.close()
    assert not s.is_open and sim.open_handles() == 0


def test_calls_from_several_threads_are_serialised(sensor):
    # A register read is two driver requests paired by their order: calls
    # that interleaved would read each other's registers.
    registers = {0x1000 + i: 0x10 + i for i in range(8)}
    for register, value in registers.items():
        simulator.set_register(0x51, register, value)
    wrong = []

    def reader(register, value):
        for _ in range(1000):
            try:
                got = sensor.read_register(0x51, register)
            except quorvan.QuorvanError as e:
                got = e
            if got != value:
                wrong.append((register, got))

    threads = [threading.Thread(target=reader, args=item) for item in registers.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_simulator_rejects_unknown_scenes_and_faults(sim):
    with pytest.raises(ValueError):
        sim.set_scene("garden")
    with pytest.raises(ValueError):
        sim.add_faults("untag=")


# --- one device, shared by every Sensor ------------------------------------

def test_sensors_share_the_one_device(sim):
    a = quorvan.Sensor().open()
    b = quorvan.Sensor().open()  # joins: no second enumeration, no second stream start
    assert a.is_open and b.is_open and sim.open_handles() == 1
    a.close()
    assert not a.is_open and b.is_open and sim.open_handles() == 1
    np.testing.assert_array_equal(b.capture_k(), RAMP_K)
    with pytest.raises(quorvan.NoDeviceError) as e:
        a.capture_k()
    assert e.value.reason == "not open"
    b.close()
    assert not b.is_open and sim.open_handles() == 0 and not sim.streaming()


def test_the_last_close_that_fails_keeps_the_device_for_every_user(sim):
    a = quorvan.Sensor().open()
    b = quorvan.Sensor().open()
    a.close()
    sim.add_faults("close*1")
    with pytest.raises(quorvan.QuorvanError) as e:
        b.close()
    assert _error(e) == (quorvan.QuorvanError, "FreeImageDriver", 1)
    assert b.is_open and b.speed_mode == 20
    b.close()
    assert sim.open_handles() == 0


def test_a_sensor_dropped_while_open_does_not_hold_the_device(sim):
    quorvan.Sensor().open()  # never closed; gone with its last reference
    with quorvan.Sensor() as s:
        assert s.speed_mode == 20
    assert sim.open_handles() == 0


# --- frames() ---------------------------------------------------------------

@pytest.mark.parametrize("kind, names, expected", [
    ("kn", ("k", "n"), (RAMP_K, RAMP_N)),
    ("k", ("k",), (RAMP_K,)),
    ("h", ("h",), (RAMP_H,)),
])
def test_frames_yield_records_with_their_images(sensor, kind, names, expected):
    frames = list(sensor.frames(3, kind=kind))
    assert [f.index for f in frames] == [0, 1, 2]
    assert all(f.ok and f.result == qv.QV_IMAGE_OK for f in frames)
    assert frames[0].time <= frames[1].time <= frames[2].time
    assert all(0 <= f.wait < 5 for f in frames)
    for frame in frames:
        for name in ("k", "n", "h"):
            image = getattr(frame, name)
            if name in names:
                np.testing.assert_array_equal(image, expected[names.index(name)])
            else:
                assert image is None
    assert frames[0].k is not frames[1].k if kind != "h" else frames[0].h is not frames[1].h


def test_frames_without_a_count_go_on(sensor):
    it = sensor.frames()
    assert [next(it).index for _ in range(5)] == [0, 1, 2, 3, 4]
    assert list(sensor.frames(0)) == []


def test_frames_raise_or_yield_a_failed_frame(sensor):
    simulator.add_faults("untag=7")
    with pytest.raises(quorvan.BadFrameError):
        list(sensor.frames(3))
    simulator.add_faults("untag=7")
    frames = list(sensor.frames(3, on_error="yield"))
    assert [f.result for f in frames] == [qv.QV_IMAGE_BAD_WORD, qv.QV_IMAGE_BAD_WORD, qv.QV_IMAGE_BAD_WORD]
    assert not frames[0].ok and frames[0].k.flat[6] == RAMP_K.flat[6] and frames[0].k.flat[7] == 0


def test_frames_need_an_open_sensor(sim):
    with pytest.raises(quorvan.NoDeviceError):
        quorvan.Sensor().frames(1)


# --- errors that say why -----------------------------------------------------

@pytest.mark.parametrize("cause, reason, words", [
    (lambda s: s.set_sleep(SleepMode.ASLEEP), "asleep", "asleep"),
    (lambda s: s.stop_stream(), "stream stopped", "stream is stopped"),
    # Quorvandll lists no sensors: unplugged, it can only tell that the sensor does not answer.
    (lambda s: simulator.add_faults("absent"), "no answer", "does not answer register reads"),
    (lambda s: simulator.add_faults("code=0x222028"), None, "no frame within 200 ms"),
], ids=["asleep", "stopped", "unplugged", "no-frame"])
def test_a_frame_timeout_says_why(sensor, cause, reason, words):
    cause(sensor)
    with pytest.raises(quorvan.FrameTimeoutError) as e:
        sensor.capture_kn()
    assert (e.value.function, e.value.result, e.value.reason) == ("GetImageKN", qv.QV_IMAGE_TIMEOUT, reason)
    assert words in str(e.value)


def test_a_missing_sensor_says_so(sim):
    sim.add_faults("absent")
    with pytest.raises(quorvan.NoDeviceError) as e:
        quorvan.Sensor().open()
    assert e.value.reason == "not found" and "no Quorvan sensor found" in str(e.value)


def test_a_setting_on_an_unplugged_sensor_says_so(sensor):
    simulator.add_faults("absent")
    with pytest.raises(quorvan.SettingError) as e:
        sensor.set_speed(SpeedMode.FPS_30)
    assert e.value.reason == "no answer" and "does not answer" in str(e.value)


def test_public_names_are_documented():
    for name in quorvan.__all__:
        item = getattr(quorvan, name)
        if callable(item) or isinstance(item, type):
            assert item.__doc__, name
    for cls in (quorvan.Sensor, quorvan.Frame):
        for name, member in vars(cls).items():
            if not name.startswith("_") and (callable(member) or isinstance(member, property)):
                assert member.__doc__, "%s.%s" % (cls.__name__, name)


def test_a_register_of_no_known_mode_is_not_taken_for_an_unplugged_sensor(sensor):
    # Sleepmode() fails on a sleep register holding 0, yet the sensor answers.
    simulator.set_register(0x51, 0x7022, 0)
    simulator.add_faults("code=0x222028")
    with pytest.raises(quorvan.FrameTimeoutError) as e:
        sensor.capture_k()
    assert e.value.reason is None


def test_simulator_functions_are_documented():
    import inspect
    for name, item in vars(simulator).items():
        if not name.startswith("_") and inspect.isfunction(item) and item.__module__ == simulator.__name__:
            assert item.__doc__, name
