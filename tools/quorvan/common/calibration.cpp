/*
 * Turns camera-info YAML text into the intrinsics used to deproject a K image, and falls back to
 * the library's defaults when no file can be used. FindCalibration picks and reads the file, then
 * ParseCalibration has ParseDocument flatten the text into a key map, checks the entries and
 * rescales the camera to the K image's size. Problems in a file come back as false with a message
 * and end up as a warning, whereas a failing library call throws. DeprojectK takes its sample
 * count from the resulting intrinsics, so their width and height must match the image it is given.
 */
#include "tools/quorvan/common/calibration.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tools/quorvan/common/handle_library.h"

namespace quorvan {

namespace {

// One value of the camera-info subset: a scalar's text, or a list of numbers.
struct Value {
    // Stays empty for a list, so a list given where a word or a scalar number is expected fails
    // the text comparison or ParseDouble.
    std::string text;
    std::vector<double> list;
    bool isList = false;
};

// Top-level keys, and "parent.child" for the one level of mappings the
// camera-info files use (camera_matrix.rows, camera_matrix.data).
using Document = std::map<std::string, Value>;

// Text that is all white space gives an empty string. The casts to unsigned char are needed
// because isspace is undefined for negative char values, which bytes outside ASCII can be.
std::string Trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// Accepts the text only if strtod consumes all of it after trimming, so "12px" fails. strtod also
// takes "inf" and "nan", which is why ParseCalibration tests for finite values itself.
bool ParseDouble(const std::string &text, double *v)
{
    const std::string t = Trim(text);
    if (t.empty()) return false;
    char *end = nullptr;
    *v = std::strtod(t.c_str(), &end);
    return end == t.c_str() + t.size();
}

std::string Where(const std::string &source, int line)
{
    return source + ", line " + std::to_string(line);
}

// Expects text that starts with [ and ends with ], since both ends are cut off unchecked.
// ParseDocument guarantees this before either call.
bool ParseList(const std::string &text, Value *value, std::string *why)
{
    value->isList = true;
    std::stringstream in(text.substr(1, text.size() - 2));
    std::string item;
    while (std::getline(in, item, ',')) {
        // Blank items are skipped, so a trailing comma is harmless: "[1, 2, ]" gives two values
        // and "[]" gives none. The callers check the count.
        if (Trim(item).empty()) continue;
        double v = 0;
        if (!ParseDouble(item, &v)) {
            *why = "a list of other than numbers: " + text;
            return false;
        }
        value->list.push_back(v);
    }
    return true;
}

// Works line by line with two pieces of state: parent, the mapping that indented lines belong to,
// and pendingKey, set while a list runs over several lines. A key that occurs twice keeps its last
// value. On failure doc may already hold the entries read so far.
bool ParseDocument(const std::string &text, const std::string &source, Document *doc, std::string *why)
{
    std::istringstream in(text);
    std::string raw, parent, pendingKey, pendingText;
    int number = 0, pendingLine = 0;
    while (std::getline(in, raw)) {
        ++number;
        std::string line = raw.substr(0, raw.find('#'));
        // Files are opened in binary mode, so lines with Windows endings still carry their \r
        // here.
        while (!line.empty() && (line.back() == '\r' || std::isspace(static_cast<unsigned char>(line.back()))))
            line.pop_back();
        const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!pendingKey.empty()) {
            // An unindented line with a colon is taken as the next key, which means the list was
            // never closed. The message gives the line where the list began, not this one.
            if (!indented && line.find(':') != std::string::npos) {
                *why = Where(source, pendingLine) + ": a list without its closing ]";
                return false;
            }
            // Lines are joined until one ends in ]. For example "[1, 0," followed by "2]" becomes
            // "[1, 0, 2]" and is then parsed as a single list.
            pendingText += " " + Trim(line);
            if (!pendingText.empty() && pendingText.back() == ']') {
                Value v;
                if (!ParseList(pendingText, &v, why)) {
                    *why = Where(source, pendingLine) + ": " + *why;
                    return false;
                }
                (*doc)[pendingKey] = v;
                pendingKey.clear();
            }
            continue;
        }
        const std::string t = Trim(line);
        // Blank lines, % directives and the --- document marker carry no data.
        if (t.empty() || t[0] == '%' || t == "---") continue;
        const size_t colon = t.find(':');
        if (colon == std::string::npos || colon == 0) {
            *why = Where(source, number) + ": expected 'key: value', not '" + t + "'";
            return false;
        }
        const std::string key = Trim(t.substr(0, colon));
        std::string value = Trim(t.substr(colon + 1));
        const size_t tag = value.find("!!opencv-matrix");
        // 15 is the length of the tag. With it removed, "camera_matrix: !!opencv-matrix" has an
        // empty value and so opens a mapping like an untagged key.
        if (tag != std::string::npos) value = Trim(value.erase(tag, 15));
        if (indented && parent.empty()) {
            *why = Where(source, number) + ": an indented line outside a mapping";
            return false;
        }
        // Any unindented key ends the current mapping. An indented line after "image_width: 640"
        // is therefore refused instead of joining an earlier parent.
        if (!indented) parent.clear();
        const std::string name = indented ? parent + "." + key : key;
        if (!indented && value.empty()) {
            parent = key;
            continue;
        }
        if (value[0] == '[' && value.back() != ']') {
            pendingKey = name;
            pendingText = value;
            pendingLine = number;
            continue;
        }
        Value v;
        if (value[0] == '[') {
            if (!ParseList(value, &v, why)) {
                *why = Where(source, number) + ": " + *why;
                return false;
            }
        } else {
            // The size test keeps a lone quote character from counting as both the opening and the
            // closing one.
            if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
                value = value.substr(1, value.size() - 2);
            v.text = value;
        }
        (*doc)[name] = v;
    }
    if (!pendingKey.empty()) {
        *why = Where(source, pendingLine) + ": a list without its closing ]";
        return false;
    }
    return true;
}

// A matrix of the document: rows x cols numbers; absent only when optional.
bool Matrix(const Document &doc, const std::string &key, int rows, int cols, bool required, const std::string &source,
            std::vector<double> *data, std::string *why)
{
    // Missing rows or cols entries are taken as matching, because r and c start at the expected
    // values; entries that are present must agree. An optional matrix that is absent returns true
    // and leaves data untouched.
    const auto d = doc.find(key + ".data");
    if (d == doc.end()) {
        if (!required && doc.count(key + ".rows") == 0) return true;
        *why = source + ": no " + key;
        return false;
    }
    double r = rows, c = cols;
    const auto rr = doc.find(key + ".rows"), cc = doc.find(key + ".cols");
    if ((rr != doc.end() && !ParseDouble(rr->second.text, &r)) ||
        (cc != doc.end() && !ParseDouble(cc->second.text, &c)) || r != rows || c != cols || !d->second.isList ||
        d->second.list.size() != size_t(rows * cols)) {
        *why = source + ": " + key + " is not " + std::to_string(rows) + " x " + std::to_string(cols) + " (" +
               std::to_string(d->second.list.size()) + " values)";
        return false;
    }
    *data = d->second.list;
    return true;
}

// False covers a missing key, a list and text that is not a number alike. A caller with an
// optional key has to test for its presence first, as is done for depth_scale.
bool Number(const Document &doc, const std::string &key, double *v)
{
    const auto it = doc.find(key);
    return it != doc.end() && !it->second.isList && ParseDouble(it->second.text, v);
}

bool Finite(double v)
{
    return std::isfinite(v);
}

} // namespace

std::filesystem::path CalibrationFolder()
{
#ifdef _WIN32
    const char *base = std::getenv("APPDATA");
    std::filesystem::path folder =
        base != nullptr && *base != '\0' ? std::filesystem::u8path(base) : std::filesystem::path(".");
#else
    // An empty variable counts as unset. With neither variable set, the folder is relative to the
    // working directory.
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    const char *home = std::getenv("HOME");
    std::filesystem::path folder = xdg != nullptr && *xdg != '\0'     ? std::filesystem::path(xdg)
                                   : home != nullptr && *home != '\0' ? std::filesystem::path(home) / ".config"
                                                                      : std::filesystem::path(".config");
#endif
    return folder / "quorvan" / "calibration";
}

// The serial is upper-cased so that "ab12" and "AB12" lead to the same file name, which matters on
// case-sensitive file systems.
std::filesystem::path CalibrationPath(const std::string &serial)
{
    std::string upper = serial;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return CalibrationFolder() / (upper + ".yaml");
}

// Throws if the library refuses. The source field keeps its initial "defaults", which marks the
// result as not coming from a file.
Calibration DefaultCalibration()
{
    RequireHandleLibrary();
    Calibration c;
    if (quorvan_default_intrinsics(QUORVAN_IMAGE_KN, &c.intrinsics) != QUORVAN_OK)
        throw std::runtime_error("the library gives no default intrinsics");
    return c;
}

// calibration is written only after every check has passed, so a failed call leaves the caller's
// value as it was.
bool ParseCalibration(const std::string &text, const std::string &source, Calibration *calibration, std::string *why)
{
    Document doc;
    if (!ParseDocument(text, source, &doc, why)) return false;
    double width = 0, height = 0;
    if (!Number(doc, "image_width", &width) || !Number(doc, "image_height", &height) || width != std::floor(width) ||
        height != std::floor(height)) {
        *why = source + ": image_width and image_height are required whole numbers";
        return false;
    }
    std::vector<double> k, unused;
    if (!Matrix(doc, "camera_matrix", 3, 3, true, source, &k, why)) return false;
    // A file without a distortion_model is read as plumb_bob.
    const auto model = doc.find("distortion_model");
    if (model != doc.end() && model->second.text != "plumb_bob") {
        *why = source + ": distortion_model '" + model->second.text + "'; this library reads plumb_bob";
        return false;
    }
    // Starts as five zeros, so a file with four coefficients gets k3 = 0 and one without any
    // describes a lens free of distortion.
    std::vector<double> d(5, 0.0);
    const auto coefficients = doc.find("distortion_coefficients.data");
    if (coefficients != doc.end()) {
        const std::vector<double> &list = coefficients->second.list;
        if (!coefficients->second.isList || (list.size() != 4 && list.size() != 5)) {
            *why = source + ": distortion_coefficients hold 5 values (k1, k2, p1, p2, k3)";
            return false;
        }
        for (size_t i = 0; i < list.size(); ++i) d[i] = list[i];
    }
    // These two matrices are checked for shape only; their values do not enter the intrinsics.
    if (!Matrix(doc, "rectification_matrix", 3, 3, false, source, &unused, why)) return false;
    if (!Matrix(doc, "projection_matrix", 3, 4, false, source, &unused, why)) return false;
    double scale = 0.01;
    if (doc.count("depth_scale") != 0 && !Number(doc, "depth_scale", &scale)) {
        *why = source + ": depth_scale is a number of metres per K unit";
        return false;
    }
    int32_t depthModel = QUORVAN_DEPTH_RAY;
    if (const auto m = doc.find("depth_model"); m != doc.end()) {
        if (m->second.text == "z") depthModel = QUORVAN_DEPTH_Z;
        else if (m->second.text != "ray") {
            *why = source + ": depth_model is ray or z, not '" + m->second.text + "'";
            return false;
        }
    }

    quorvan_intrinsics in{};
    // The camera matrix is stored row by row as fx 0 cx, 0 fy cy, 0 0 1, which puts the focal
    // lengths at 0 and 4 and the centre at 2 and 5.
    in.fx = k[0];
    in.fy = k[4];
    in.cx = k[2];
    in.cy = k[5];
    in.k1 = d[0];
    in.k2 = d[1];
    in.p1 = d[2];
    in.p2 = d[3];
    in.k3 = d[4];
    in.depth_scale = scale;
    in.depth_model = depthModel;
    for (double v : {in.fx, in.fy, in.cx, in.cy, in.k1, in.k2, in.p1, in.p2, in.k3, in.depth_scale})
        if (!Finite(v)) {
            *why = source + ": a number is not finite";
            return false;
        }
    if (!(in.fx > 0 && in.fy > 0)) {
        *why = source + ": the focal lengths must be above 0";
        return false;
    }
    if (!(in.depth_scale > 0)) {
        *why = source + ": depth_scale must be above 0 (metres per K unit)";
        return false;
    }
    // Must come before the conversions to int and the division by width below. An infinite size
    // passes the whole-number test above and is stopped here.
    if (!(width >= 1 && width <= 4096 && height >= 1 && height <= 4096)) {
        *why = source + ": the image size is not 1 to 4096 each";
        return false;
    }
    // The same optics at the K image's size: a file made for H (or any size
    // of the same aspect) is scaled, pixel centres kept at whole numbers.
    if (width * QUORVAN_KN_HEIGHT != height * QUORVAN_KN_WIDTH) {
        *why = source + ": the image size " + std::to_string(int(width)) + " x " + std::to_string(int(height)) +
               " has another aspect than 160 x 120";
        return false;
    }
    // For a 640 x 480 file and a K width of 160, s is 0.25. A centre cx of 319.5 becomes 320 *
    // 0.25 - 0.5 = 79.5; the half-pixel shift measures from the image's edge while scaling. The
    // distortion coefficients stay as they are because they apply to normalized coordinates, not
    // pixels.
    const double s = QUORVAN_KN_WIDTH / width;
    in.fx *= s;
    in.fy *= s;
    in.cx = (in.cx + 0.5) * s - 0.5;
    in.cy = (in.cy + 0.5) * s - 0.5;
    in.width = QUORVAN_KN_WIDTH;
    in.height = QUORVAN_KN_HEIGHT;
    calibration->intrinsics = in;
    calibration->source = source;
    const auto name = doc.find("camera_name");
    calibration->cameraName = name != doc.end() ? name->second.text : std::string();
    return true;
}

// A missing file is silent only when it was looked up by serial; one named by the caller gives a
// warning. DefaultCalibration can still throw from here.
Calibration FindCalibration(const std::string &file, const std::string &serial, std::string *warning)
{
    warning->clear();
    std::filesystem::path path = file;
    if (file.empty()) {
        // Without a serial, or with one containing a hyphen, no lookup is made.
        if (serial.empty() || serial.find('-') != std::string::npos) return DefaultCalibration();
        path = CalibrationPath(serial);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return DefaultCalibration();
    }
    const std::string source = path.u8string();
    std::string why;
    std::error_code ec;
    // Tested before opening, because on some platforms a folder can be opened as a stream and
    // would then fail with a less helpful message.
    if (std::filesystem::is_directory(path, ec)) {
        why = source + ": a folder, not a calibration file";
    } else {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        Calibration c;
        if (!in) why = source + ": cannot be read";
        else if (text.str().size() > (1u << 20)) why = source + ": larger than a calibration file (1 MB)";
        else if (ParseCalibration(text.str(), source, &c, &why)) return c;
    }
    *warning = why + "; using the default calibration (the simulated sensor's camera, 0.01 m per K unit)";
    return DefaultCalibration();
}

// k must point to at least width * height samples of the calibration's intrinsics. xyz is resized
// to three floats per sample, replacing what it held: 160 x 120 gives 19200 samples and 57600
// floats. Throws with the library's text on failure, by which time xyz has already been resized.
uint32_t DeprojectK(const uint16_t *k, const Calibration &calibration, std::vector<float> *xyz)
{
    RequireHandleLibrary();
    const quorvan_intrinsics &in = calibration.intrinsics;
    const uint32_t samples = static_cast<uint32_t>(in.width) * static_cast<uint32_t>(in.height);
    xyz->resize(3 * size_t(samples));
    uint32_t valid = 0;
    const int r = quorvan_deproject_k(k, samples, &in, xyz->data(), &valid);
    if (r != QUORVAN_OK) throw std::runtime_error(std::string("quorvan_deproject_k: ") + quorvan_result_text(r));
    return valid;
}

std::string PointsCalibrationText(const std::string &source)
{
    return "points in metres through the calibration: " + source;
}

} // namespace quorvan
