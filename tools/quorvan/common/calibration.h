// A sensor's calibration (docs/depth.md): its camera and depth scale, read
// from the camera-info YAML that robotics drivers write, found by serial number
// in the user's folder or named with --calibration; and the library's
// deprojection of a K image through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvan.h"

namespace quorvan {

struct Calibration {
    quorvan_intrinsics intrinsics{}; // for the K and N images, 160 x 120
    std::string source = "defaults"; // "defaults", or the file it came from
    std::string cameraName;
};

// $XDG_CONFIG_HOME/quorvan/calibration (~/.config/... when unset), on Windows
// %APPDATA%\quorvan\calibration.
std::filesystem::path CalibrationFolder();
// <folder>/<SERIAL>.yaml
std::filesystem::path CalibrationPath(const std::string &serial);

// The library's defaults: the simulated sensor's camera, 0.01 m per K unit.
Calibration DefaultCalibration();

// Reads the text of a calibration file (source names it in the messages).
// False, with why, when it is not the camera-info subset or makes no camera;
// a file made for the H image is scaled to the K image.
bool ParseCalibration(const std::string &text, const std::string &source, Calibration *calibration, std::string *why);

// The calibration to use: `file` when not empty, else the sensor's own file
// in the user's folder, else the defaults. A bad or unreadable file gives the
// defaults and a warning (empty when there was nothing to say).
Calibration FindCalibration(const std::string &file, const std::string &serial, std::string *warning);

// What capture and convert say of the points' calibration in their
// summaries: "points in metres through the calibration: <source>".
std::string PointsCalibrationText(const std::string &source);

// The points of a K image, three floats per sample, NaN where K is no
// distance (quorvan_deproject_k); returns how many are points.
uint32_t DeprojectK(const uint16_t *k, const Calibration &calibration, std::vector<float> *xyz);

} // namespace quorvan
