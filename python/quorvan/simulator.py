"""The simulated sensor built into libQuorvandll.so (its qsim_* functions).

For tests and demonstrations on Linux: reset the sensor with a virtual clock
(the library's pauses then take no real time), choose a scene, inject faults
and read back the trace of driver requests. The functions act on the
default sensor, the first of the machine's list; those with a sensor
argument take the index of another (set_sensors() presents several). Close
every Sensor before reset().

    from quorvan import Sensor, simulator
    simulator.reset()
    simulator.set_scene("ramp")
    simulator.add_faults("untag=7")
    with Sensor() as s:
        s.capture_k()            # raises BadFrameError
"""
import ctypes
import os

from ._library import load_library

SCENES = ("room", "ramp", "bars", "plane", "checkerboard")

_c = ctypes
# name: (result type, argument types), as sim/qsim_c.h declares them.
_FUNCTIONS = {
    "qsim_reset": (None, (_c.c_int,)),
    "qsim_configure_from_environment": (_c.c_int, ()),
    "qsim_set_virtual_clock": (None, (_c.c_int,)),
    "qsim_now_ms": (_c.c_uint64, ()),
    "qsim_advance_ms": (None, (_c.c_uint64,)),
    "qsim_set_local_time": (None, (_c.c_int,) * 7),
    "qsim_step_local_time_ms": (None, (_c.c_int64,)),
    "qsim_sleep_calls": (_c.c_uint64, ()),
    "qsim_slept_ms": (_c.c_uint64, ()),
    "qsim_set_scene": (_c.c_int, (_c.c_char_p,)),
    "qsim_attach": (None, (_c.c_int,)),
    "qsim_set_device_path": (None, (_c.c_char_p,)),
    "qsim_set_register": (None, (_c.c_uint8, _c.c_uint16, _c.c_uint8)),
    "qsim_get_register": (_c.c_int, (_c.c_uint8, _c.c_uint16)),
    "qsim_set_frequency_base": (None, (_c.c_uint8,)),
    "qsim_set_sleep_default": (None, (_c.c_uint8,)),
    "qsim_set_serial": (None, (_c.c_uint32,)),
    "qsim_set_handshake_latency_ms": (None, (_c.c_uint32,)),
    "qsim_streaming": (_c.c_int, ()),
    "qsim_frame_rate": (_c.c_int, ()),
    "qsim_frames_produced": (_c.c_uint64, ()),
    "qsim_add_faults": (_c.c_int, (_c.c_char_p,)),
    "qsim_clear_faults": (None, ()),
    "qsim_replay": (_c.c_int, (_c.c_char_p, _c.c_int, _c.c_int, _c.c_char_p, _c.c_size_t)),
    "qsim_stop_replay": (None, ()),
    "qsim_replaying": (_c.c_int, ()),
    "qsim_request_count": (_c.c_uint64, ()),
    "qsim_clear_log": (None, ()),
    "qsim_trace": (_c.c_size_t, (_c.c_char_p, _c.c_size_t)),
    "qsim_open_handles": (_c.c_int, ()),
    "qsim_live_sets": (_c.c_int, ()),
    "qsim_live_blocks": (_c.c_int, ()),
    "qsim_bad_releases": (_c.c_uint64, ()),
    "qsim_state_problem": (_c.c_size_t, (_c.c_char_p, _c.c_size_t)),
    "qsim_sensor_count": (_c.c_int, ()),
    "qsim_set_sensors": (_c.c_int, (_c.c_char_p,)),
    "qsim_sensor_attach": (_c.c_int, (_c.c_int, _c.c_int)),
    "qsim_sensor_set_scene": (_c.c_int, (_c.c_int, _c.c_char_p)),
    "qsim_sensor_serial": (_c.c_int32, (_c.c_int,)),
    "qsim_sensor_set_register": (_c.c_int, (_c.c_int, _c.c_uint8, _c.c_uint16, _c.c_uint8)),
    "qsim_sensor_get_register": (_c.c_int, (_c.c_int, _c.c_uint8, _c.c_uint16)),
    "qsim_sensor_streaming": (_c.c_int, (_c.c_int,)),
    "qsim_sensor_frames_produced": (_c.c_uint64, (_c.c_int,)),
    "qsim_sensor_trace": (_c.c_size_t, (_c.c_int, _c.c_char_p, _c.c_size_t)),
    "qsim_sensor_state_problem": (_c.c_size_t, (_c.c_int, _c.c_char_p, _c.c_size_t)),
}


class SimulatorStateError(OSError):
    """The simulated sensor could not keep its state between processes: its
    state file was refused or could not be saved. The message names the
    file and the system's reason; the sensor works on, only forgetful."""


class _Functions:
    pass


_fn = None


def _f():
    """The qsim_* functions of the loaded library, declared on first use."""
    global _fn
    if _fn is None:
        lib = load_library()
        fn = _Functions()
        for name, (restype, argtypes) in _FUNCTIONS.items():
            try:
                function = getattr(lib.handle, name)
            except AttributeError:
                raise OSError("%s has no simulated sensor (%s is missing); the simulator needs "
                              "libQuorvandll.so" % (lib.path, name)) from None
            function.restype = restype
            function.argtypes = argtypes
            setattr(fn, name, function)
        fn.lock = lib.lock
        _fn = fn
    return _fn


# The recording replay() serves: (frames of each kind, loop), for
# replay_reason(); None when none is served.
_replayed = None


def _text(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


def reset(virtual_clock=True):
    """Power-on state: attached, default registers, no faults, empty log.

    With the virtual clock (the default) Sleep and the library's waits
    advance simulated time at once, so nothing really waits.
    """
    global _replayed
    with _f().lock:
        _f().qsim_reset(1 if virtual_clock else 0)
        _replayed = None


def configure_from_environment():
    """Applies the QUORVAN_SIM_* variables; ValueError if one is malformed."""
    if _f().qsim_configure_from_environment() != 0:
        raise ValueError("a QUORVAN_SIM_* variable is malformed")


def set_virtual_clock(on):
    """Selects the virtual clock (True: Sleep and waits take no real time) or the real one."""
    _f().qsim_set_virtual_clock(1 if on else 0)


def now_ms():
    """The simulated monotonic clock, in milliseconds."""
    return _f().qsim_now_ms()


def advance_ms(ms):
    """Moves simulated time on without a Sleep call."""
    _f().qsim_advance_ms(ms)


def set_local_time(year, month, day, hour=0, minute=0, second=0, ms=0):
    """Sets the simulated local (wall-clock) time."""
    _f().qsim_set_local_time(year, month, day, hour, minute, second, ms)


def step_local_time_ms(ms):
    """Steps the local clock (not the monotonic one), as a clock change would."""
    _f().qsim_step_local_time_ms(ms)


def sleep_calls():
    """How many Sleep calls the library made since the last reset()."""
    return _f().qsim_sleep_calls()


def slept_ms():
    """The milliseconds the library asked Sleep for since the last reset()."""
    return _f().qsim_slept_ms()


def _sensor(sensor):
    if not 0 <= sensor < sensor_count():
        raise IndexError("no simulated sensor %d (there are %d)" % (sensor, sensor_count()))
    return sensor


def sensor_count():
    """How many sensors the simulated machine presents (1 unless told otherwise)."""
    return _f().qsim_sensor_count()


def set_sensors(spec):
    """Presents several sensors: a count (3, or "3": serials and scenes of
    the simulator's choice) or a list "SERIAL[:SCENE],..." such as
    "1A2B3C:room,00BEEF:ramp" (the syntax of QUORVAN_SIM_SENSORS)."""
    if _f().qsim_set_sensors(_text(str(spec))) != 0:
        raise ValueError("bad sensor list %r; expected a count or SERIAL[:SCENE],..." % (spec,))


def serial(sensor=0):
    """A sensor's 24-bit serial number."""
    return _f().qsim_sensor_serial(_sensor(sensor))


def set_scene(name, sensor=0):
    """"room", "ramp", "bars", "plane" or "checkerboard" (sim/README.md, Scenes). The ramp
    decodes to K = 100 + 8*col + row, N = 2*((col + 2*row) % 128) and H = (3*col + row) % 1024."""
    if _f().qsim_sensor_set_scene(_sensor(sensor), _text(name)) != 0:
        raise ValueError("unknown scene %r; expected one of %s" % (name, ", ".join(SCENES)))


def attach(present=True, sensor=0):
    """Plugs a simulated sensor in or out; the others go on."""
    _f().qsim_sensor_attach(_sensor(sensor), 1 if present else 0)


def set_device_path(path):
    """The device path the simulated sensor's interface reports."""
    _f().qsim_set_device_path(_text(path))


def set_register(target, register, value, sensor=0):
    """Sets a register byte of a sensor directly, without a driver request.
    SimulatorStateError when the change could not be saved to the state file
    (the sensor holds the byte all the same)."""
    _f().qsim_sensor_set_register(_sensor(sensor), target, register, value)
    check_state(sensor)


def get_register(target, register, sensor=0):
    """A register byte of a sensor, read directly, without a driver request."""
    return _f().qsim_sensor_get_register(_sensor(sensor), target, register)


def state_problem(sensor=0):
    """Why a sensor's state file was refused or its last change could not be
    saved ("the simulated sensor's state could not be saved to PATH:
    REASON"), or None while it keeps its state. A failed save is tried again
    at the next change."""
    fn = _f()
    with fn.lock:
        size = fn.qsim_sensor_state_problem(_sensor(sensor), None, 0)
        if size == 0:
            return None
        buffer = ctypes.create_string_buffer(size + 1)
        fn.qsim_sensor_state_problem(sensor, buffer, size + 1)
    return buffer.value.decode("utf-8", "replace")


def check_state(sensor=0):
    """Raises SimulatorStateError when state_problem(sensor) has something to say."""
    problem = state_problem(sensor)
    if problem is not None:
        raise SimulatorStateError(problem)


def set_frequency_base(base):
    """The sensor's frequency base (register 0x2100)."""
    _f().qsim_set_frequency_base(base)


def set_sleep_default(value):
    """The sensor's sleep default (register 0x2101), which init_defaults() loads."""
    _f().qsim_set_sleep_default(value)


def set_serial(serial):
    """The sensor's 24-bit serial number."""
    _f().qsim_set_serial(serial)


def set_handshake_latency_ms(ms):
    """How long the sensor takes to report ready again after a handshake request, in ms."""
    _f().qsim_set_handshake_latency_ms(ms)


def streaming(sensor=0):
    """True while a sensor's image stream runs."""
    return bool(_f().qsim_sensor_streaming(_sensor(sensor)))


def frame_rate():
    """Frames per second of the speed mode the sensor's registers hold."""
    return _f().qsim_frame_rate()


def frames_produced(sensor=0):
    """Frames a sensor made since the last reset()."""
    return _f().qsim_sensor_frames_produced(_sensor(sensor))


def add_faults(faults):
    """Adds faults in the syntax of QUORVAN_SIM_FAULTS ("absent", "untag=7",
    "target=0x51*2", ...; "sensor1:absent" for another sensor than the
    first); ValueError on a syntax error, the plans unchanged."""
    if _f().qsim_add_faults(_text(faults)) != 0:
        raise ValueError("bad fault list %r" % (faults,))


def clear_faults():
    """Removes every fault."""
    _f().qsim_clear_faults()


def replay(path, fast=False, loop=False):
    """Serves a recording (made with quorvan record) in place of the scene:
    its registers now, its frames from the next stream start, at their
    recorded pace or, with fast, each as soon as the one before was read;
    loop starts over after the last frame. A bad file raises
    quorvan.recording.RecordingError naming the file and the place."""
    global _replayed
    from . import recording
    error = ctypes.create_string_buffer(1024)
    if _f().qsim_replay(os.fsencode(path), 1 if fast else 0, 1 if loop else 0, error, len(error)) != 0:
        raise recording.RecordingError(error.value.decode("utf-8", "replace"))
    held = {"H": 0, "KN": 0}
    with recording.open(path) as rec:
        for item in rec._items(unpack=False):
            if isinstance(item, recording.Frame):
                held[item.kind] += 1
    _replayed = (held, loop)


def replay_reason(kind):
    """Why the replay gives no frames of kind ("H" or "KN"), as the tool tells
    it: "wrong kind" when the recording holds none of that kind, "end of
    recording" once the sensor served every frame it holds (never while it
    loops); None while it has frames left, or when nothing is replayed."""
    if _replayed is None or not replaying():
        return None
    held, loop = _replayed
    if held[kind] == 0:
        return "wrong kind"
    if not loop and frames_produced() >= held["H"] + held["KN"]:
        return "end of recording"
    return None


def stop_replay():
    """Back to the scene."""
    global _replayed
    _f().qsim_stop_replay()
    _replayed = None


def replaying():
    """True while a recording is served (until reset() or stop_replay())."""
    return bool(_f().qsim_replaying())


def request_count():
    """Driver requests since the last reset() or clear_log()."""
    return _f().qsim_request_count()


def clear_log():
    """Empties the request log (trace() and request_count())."""
    _f().qsim_clear_log()


def trace(sensor=0):
    """A sensor's driver requests since the last reset or clear_log(), as
    tokens such as "R51:7022=02 W50:7022=01 START STOP F76800 F!"."""
    fn = _f()
    with fn.lock:
        size = fn.qsim_sensor_trace(_sensor(sensor), None, 0)
        buffer = ctypes.create_string_buffer(size + 1)
        fn.qsim_sensor_trace(sensor, buffer, size + 1)
    return buffer.value.decode("ascii")


def open_handles():
    """Device handles open now."""
    return _f().qsim_open_handles()


def live_sets():
    """Device information sets obtained and not yet destroyed (0 after every Init)."""
    return _f().qsim_live_sets()


def live_blocks():
    """Blocks allocated and not yet freed by the library (0 after every Init)."""
    return _f().qsim_live_blocks()


def bad_releases():
    """Closes, frees and set releases of objects that were not live (never
    handed out, or released already) since the last reset; 0 for a correct
    caller."""
    return _f().qsim_bad_releases()
