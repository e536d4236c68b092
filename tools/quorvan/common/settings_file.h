// A settings file: the sleep, speed and frequency modes of sensors, each
// kept under its serial number, for `quorvan settings save` and `load` (and
// the Python package's Sensor.save_settings and load_settings, which read
// and write the same layout):
//
//   {"quorvan_settings": 1,
//    "sensors": [{"serial_number": "1A2B3C", "sleep_mode": 0, "speed_mode": 20, "frequency_mode": 0}]}
//
// Saving a sensor replaces its entry and keeps the others', so one file can
// hold a whole rig.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvan {

struct SensorSettings {
    std::string serial;
    int sleep = 0;
    int speed = 20;
    int frequency = 0;
};

constexpr int kSettingsFileVersion = 1;
// Far beyond any rig's file: a larger one is not a settings file.
constexpr size_t kMaxSettingsFileBytes = 1 << 20;

// The entries of the file's text; nullopt and *why (naming the entry and the
// field) when it is not a settings file this tool reads, or a value is not
// one the sensor takes.
std::optional<std::vector<SensorSettings>> ParseSettings(const std::string &text, std::string *why);
std::string FormatSettings(const std::vector<SensorSettings> &sensors);

// The file's entries (none when it does not exist); throws std::runtime_error
// naming the file when it cannot be read or parsed.
std::vector<SensorSettings> ReadSettingsFile(const std::string &path, bool missingIsEmpty);
// Replaces (or adds) the entries of `sensors` in the file, keeping the
// others, written whole under a temporary name and renamed. Throws
// std::runtime_error naming the file.
void SaveSettingsFile(const std::string &path, const std::vector<SensorSettings> &sensors);

} // namespace quorvan
