import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorvan
from quorvan import simulator

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# The ramp scene, decoded.
ROW, COL = np.indices(quorvan.KN_SHAPE)
RAMP_K = (100 + 8 * COL + ROW).astype(np.uint16)
RAMP_N = (2 * ((COL + 2 * ROW) % 128)).astype(np.uint16)
H_ROW, H_COL = np.indices(quorvan.H_SHAPE)
RAMP_H = ((3 * H_COL + H_ROW) % 1024).astype(np.uint16)


def test_loads_the_library_named_by_the_environment():
    assert os.path.samefile(quorvan.library_path(), os.environ["QUORVAN_LIBRARY"])


def test_a_library_that_cannot_be_loaded_is_named_in_the_error():
    env = dict(os.environ, QUORVAN_LIBRARY="/nonexistent/libQuorvandll.so",
               PYTHONPATH=os.path.join(ROOT, "python"))
    run = subprocess.run([sys.executable, "-c", "import quorvan; quorvan.Sensor()"], env=env,
                         capture_output=True, text=True)
    assert run.returncode != 0
    assert "OSError" in run.stderr and "/nonexistent/libQuorvandll.so" in run.stderr


def test_windows_names_match_the_export_table():
    # The .def file is what the DLL exports; ctypes looks these names up there.
    with open(os.path.join(ROOT, "usb_dll", "Quorvandll.def")) as f:
        exported = set(re.findall(r"==\s*(_\w+@\d+)", f.read()))
    from quorvan._library import FUNCTIONS
    assert {quorvan.decorated_name(name) for name in FUNCTIONS} == exported


def test_info(sim):
    sim.set_serial(0xABC123)
    with quorvan.Sensor() as s:
        info = s.info
    assert info == quorvan.SensorInfo(version="01.00.0E", serial_number="ABC123", sleep_mode=0,
                                      speed_mode=20, frequency_mode=0)


def test_version_needs_no_open_sensor(sim):
    assert quorvan.Sensor().version == "01.00.0E"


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
    assert sim.slept_ms() >= 200  # the pause after starting the stream, taken at once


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
    sensor.set_speed(30)
    sensor.set_freq(2)
    assert (sensor.speed_mode, sensor.frequency_mode) == (30, 2)
    sensor.set_sleep(1)
    assert sensor.sleep_mode == 1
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
], ids=["target", "negative", "register", "value", "mode"])
def test_out_of_range_arguments_are_refused(sensor, call):
    before = simulator.request_count()
    with pytest.raises(ValueError):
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
    ("", lambda s: s.set_speed(17), quorvan.SettingError, "ChangeSpeed", 1),
    ("", lambda s: s.set_freq(3), quorvan.SettingError, "ChangeFreq", 1),
    ("", lambda s: s.set_sleep(2), quorvan.SettingError, "ChangeSleep", 1),
    ("target=0x51", lambda s: s.speed_mode, quorvan.SettingError, "Speedmode", 99),
    ("target=0x51", lambda s: s.sleep_mode, quorvan.SettingError, "Sleepmode", 4),
    ("target=0x50", lambda s: s.frequency_mode, quorvan.SettingError, "Freqmode", 4),
    ("target=0x51", lambda s: s.set_speed(30), quorvan.SettingError, "ChangeSpeed", 1),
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
