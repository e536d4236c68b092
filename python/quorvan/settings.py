"""Settings files: the sleep, speed and frequency modes of sensors, each under
its serial number, in the layout ``quorvan settings save`` writes and
``quorvan settings load`` reads::

    {"quorvan_settings": 1,
     "sensors": [{"serial_number": "1A2B3C", "sleep_mode": 0, "speed_mode": 20, "frequency_mode": 0}]}

Saving a sensor replaces its entry and keeps the others', so one file can hold
a whole rig. Use them through ``Sensor.save_settings(path)`` and
``Sensor.load_settings(path)``.
"""
import json
import os
import re

VERSION = 1
_MAX_BYTES = 1 << 20
_MODES = (("sleep_mode", (0, 1)), ("speed_mode", (15, 20, 25, 30)), ("frequency_mode", (0, 1, 2)))


class SettingsFileError(ValueError):
    """A file that is not a settings file this package reads, or holds a mode the sensor does not take."""


def parse(text, name="settings"):
    """The entries of a settings file's text: {serial: (sleep, speed, frequency)}, in the file's order."""
    try:
        doc = json.loads(text)
    except ValueError:
        doc = None
    if not isinstance(doc, dict):
        raise SettingsFileError("%s: not a settings file (no JSON object)" % name)
    version = doc.get("quorvan_settings")
    if not isinstance(version, int) or isinstance(version, bool):
        raise SettingsFileError('%s: not a settings file (no "quorvan_settings" version)' % name)
    if version != VERSION:
        raise SettingsFileError("%s: a settings file of version %d, which this package does not read (it reads "
                                "version %d)" % (name, version, VERSION))
    sensors = doc.get("sensors")
    if not isinstance(sensors, list):
        raise SettingsFileError('%s: no "sensors" list' % name)
    out = {}
    for i, entry in enumerate(sensors):
        where = "%s: sensor %d: " % (name, i)
        if not isinstance(entry, dict):
            raise SettingsFileError(where + "not an object")
        serial = entry.get("serial_number")
        if not isinstance(serial, str) or not re.fullmatch(r"[0-9A-Fa-f]{1,6}", serial):
            raise SettingsFileError(where + "no serial_number of 1 to 6 hexadecimal digits")
        serial = serial.upper()
        if serial in out:
            raise SettingsFileError(where + "the serial number %s comes twice" % serial)
        modes = []
        for field, allowed in _MODES:
            if field not in entry:
                raise SettingsFileError(where + "no " + field)
            value = entry[field]
            if not isinstance(value, int) or isinstance(value, bool) or value not in allowed:
                raise SettingsFileError(where + "%s %s is not one the sensor takes (%s)"
                                        % (field, json.dumps(value), ", ".join(map(str, allowed))))
            modes.append(value)
        out[serial] = tuple(modes)
    return out


def read(path, missing_is_empty=False):
    """The entries of the file at `path` (see parse); {} for a missing file when `missing_is_empty`."""
    if missing_is_empty and not os.path.lexists(path):
        return {}
    if not os.path.isfile(path):
        raise SettingsFileError("%s: %s" % (path, "no such file" if not os.path.lexists(path) else "not a file"))
    with open(path, "rb") as f:
        data = f.read(_MAX_BYTES + 1)
    if len(data) > _MAX_BYTES:
        raise SettingsFileError("%s: not a settings file (larger than 1 MiB)" % path)
    return parse(data.decode("utf-8", "replace"), path)


def save(path, entries):
    """Replaces (or adds) `entries` ({serial: (sleep, speed, frequency)}) in the file, keeping the others;
    written whole under a temporary name and renamed, so the file is never left half written."""
    everything = read(path, missing_is_empty=True)
    everything.update({serial.upper(): tuple(int(m) for m in modes) for serial, modes in entries.items()})
    doc = {"quorvan_settings": VERSION,
           "sensors": [dict(serial_number=serial, sleep_mode=m[0], speed_mode=m[1], frequency_mode=m[2])
                       for serial, m in everything.items()]}
    part = "%s.part-%d" % (path, os.getpid())
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    fd = os.open(part, flags, 0o644)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            f.write(json.dumps(doc, indent=2) + "\n")
        os.replace(part, path)
    except BaseException:
        try:
            os.remove(part)
        except OSError:
            pass
        raise
