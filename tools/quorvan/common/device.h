// Every call the tool makes into the library goes through Device, and only
// device.cpp includes the library's functions' declarations for calling
// them. The tool drives one sensor: through Quorvandll's exports (the
// first sensor of the system), or, once a sensor was chosen (--sensor),
// through the handle library (quorvan.h) on that sensor. Either way the
// callers see the exports' result codes and limits (QV_*, Quorvandll.h), so
// no command knows which library answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct quorvan_sensor; // quorvan.h's handle
// quorvan.h's depth filters' records
struct quorvan_filter_params;
struct quorvan_clip_params;
struct quorvan_flying_params;
struct quorvan_spatial_params;
struct quorvan_temporal_params;
struct quorvan_temporal_state;
struct quorvan_hole_fill_params;

namespace quorvan {

// Which sensor --sensor names. The rule, for the help and the README:
//   index:N, or a bare decimal number of one or two digits  the sensor at
//                                                           place N of `quorvan list`, from 0
//   serial:S, or any other bare value of 1 to 6 hex digits  the sensor with serial number S
//   path:P                                                  the sensor at device path P
// So "2" is an index and "2B3C4D", "123456" or "serial:2" are serials.
// A sensor on the network (--network SERIAL) is chosen By::Remote: its
// serial, and where DDS looks for it (`network`: "" loopback alone, "*" every
// interface, or one interface's name or address).
struct SensorChoice {
    enum class By { Index, Serial, Path, Remote } by = By::Index;
    int index = 0;
    std::string text; // the serial (upper case) or the path
    std::string network;
};
// The choice a --sensor value names, or nothing with the reason in why.
std::optional<SensorChoice> ParseSensorChoice(const std::string &value, std::string *why);
// The rule above in one line, for --help.
const char *SensorChoiceHelp();

// A sensor present, as quorvan_list() reports it.
// A version as the tool shows it, major.minor.patch in decimal: the
// exports' "01.00.0E" is 1.0.14, as quorvan_version() gives it; any other
// text as it is.
std::string VersionWords(const std::string &text);

struct SensorEntry {
    int index = 0;
    std::string serial; // "------" when it could not be read
    std::string path;
    bool simulated = false;
    bool inUse = false;
    // A sensor on the network (quorvan_list_remote): its publisher's host,
    // its ROS 2 topics and the network it was found on.
    bool remote = false;
    std::string host;
    std::vector<std::string> topics;
    std::string network;
};

// A serial number of a sensor on the network (1 to 6 hex digits) in the
// library's form, "002B3C" for "2b3c"; nothing for anything else.
std::optional<std::string> ParseRemoteSerial(const std::string &value);

// The sensors on the network that --network values name (serials, or "all"
// for every one published there), each once, in the order named; throws
// SensorError when "all" finds none.
std::vector<SensorEntry> ResolveRemoteSensors(const std::vector<std::string> &values, const std::string &network);

// The choice that opens exactly that sensor: its device path, or for a
// sensor on the network its serial there.
SensorChoice ChoiceOf(const SensorEntry &sensor);

// The sensors a list of choices names, each once, in the order given;
// `all` adds every sensor present (after those named). Throws SensorError
// naming the sensors present when a choice names none, or when none is
// present at all; `repeated` gets the first sensor named twice, in words
// ("the sensor with serial 2B3C4D"), or stays empty.
std::vector<SensorEntry> ResolveSensors(const std::vector<SensorChoice> &choices, bool all, std::string *repeated);

// A name for each sensor's files, in the order given: its serial number, or
// "index<N>" when the serial could not be read or two sensors share one.
std::vector<std::string> SensorFileNames(const std::vector<SensorEntry> &sensors);

class Device {
public:
    // The sensor this process drives: a command on one sensor.
    static Device &current();
    // One of several sensors a command drives at once (choose() picks it).
    Device() = default;
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // True where the handle library, which --sensor and `list` need, is at
    // hand: always on Linux; on Windows when quorvan.dll stands beside the
    // program (it is loaded only when first needed).
    static bool handlesAvailable();
    // The sensors present (quorvan_list); throws SensorError when listing
    // fails or the handle library cannot be loaded (choose() too).
    static std::vector<SensorEntry> list();
    // The sensors published on the network (quorvan_list_remote), listening
    // waitMs (0: the library's 3 s); throws SensorError as list() does.
    static std::vector<SensorEntry> listRemote(const std::string &network, uint32_t waitMs = 0);
    // The chosen sensor is on the network: its handle reads frames only.
    bool remote() const { return choice_ && choice_->by == SensorChoice::By::Remote; }

    // Drives the sensor chosen from now on, through the handle library, or
    // with nothing the first sensor through the exports; call before open()
    // (a handle still open is closed). open() then throws SensorError, in
    // words naming the sensors present, when the choice names none or one in
    // use.
    void choose(const std::optional<SensorChoice> &choice);
    bool chosen() const { return choice_.has_value(); }

    int open();  // InitImageDriver: opens the device and starts its stream
    int close(); // FreeImageDriver

    std::string libraryVersion(); // GetDLLversion
    std::string serial();         // Serialnum (QV_SERIAL_UNKNOWN when unreadable)
    // The chosen sensor's device path while it is open; "" for the exports,
    // which say nothing of it.
    std::string path();
    int sleepMode();           // Sleepmode
    int speedMode();           // Speedmode
    int freqMode();            // Freqmode
    int changeSleep(int mode); // ChangeSleep
    int changeSpeed(int mode); // ChangeSpeed
    int changeFreq(int mode);  // ChangeFreq
    int loadDefaults();        // InitPara

    int readRegister(uint8_t target, uint16_t address, uint8_t *value); // RegisterRead
    int writeRegister(uint8_t target, uint16_t address, uint8_t value); // RegisterWrite
    int waitSleep();                                                    // WaitSleep

    // ReadIsoPic: one frame's words as the driver delivers them.
    int readFrame(int32_t width, int32_t height, void *buffer, uint32_t *count);
    int imageH(uint16_t *h);               // GetImageH
    int imageK(uint16_t *k);               // GetImageK
    int imageKN(uint16_t *k, uint16_t *n); // GetImageKN
    // The last image call (or raw frame read) found the sensor unplugged while the handle
    // library follows it (it takes the sensor up again when its serial comes
    // back): a grab loop rides through rather than giving up. Such a call
    // pauses about 20 ms first, so that the loop does not spin.
    bool unplugged() const { return unplugged_; }

    // The image calls' decode of a frame's words that readFrame delivered
    // (quorvan_decode_kn, quorvan_decode_h): QV_IMAGE_OK or QV_IMAGE_BAD_WORD
    // with the images as GetImageKN or GetImageH leave them for that frame;
    // n may be null. No device is needed, and any thread may decode while
    // another drives the sensor. Only where decodeAvailable(): the tool has
    // no decoder of its own, so elsewhere they return QV_IMAGE_NO_DEVICE.
    static bool decodeAvailable();
    static int decodeKN(const uint16_t *words, size_t count, uint16_t *k, uint16_t *n);
    static int decodeH(const uint16_t *words, size_t count, uint16_t *h);

    // The handle library's depth filters (quorvan_filter_*, docs/depth.md),
    // in place on an image of `samples` K samples. Pure functions: no device,
    // any thread. Unlike the calls above they return the handle library's
    // result (QUORVAN_OK, QUORVAN_ERROR_*), whose words handleResultText gives;
    // on Windows QUORVAN_ERROR_SYSTEM when quorvan.dll cannot be loaded.
    static int filterDefaults(quorvan_filter_params *params);
    static int filterClip(uint16_t *k, uint32_t samples, const quorvan_clip_params &params);
    static int filterFlyingPixels(uint16_t *k, uint32_t samples, const quorvan_flying_params &params);
    static int filterSpatial(uint16_t *k, uint32_t samples, const quorvan_spatial_params &params);
    static int filterTemporal(uint16_t *k, uint32_t samples, const quorvan_temporal_params &params,
                              quorvan_temporal_state *state);
    static int filterFillHoles(uint16_t *k, uint32_t samples, const quorvan_hole_fill_params &params);
    static std::string handleResultText(int result);

private:
    int openChosen();

    std::optional<SensorChoice> choice_;
    ::quorvan_sensor *handle_ = nullptr;
    std::vector<uint16_t> scratch_; // GetImageK's N image, which the handle call decodes too
    bool unplugged_ = false;
    int grabResult(int r);
};

} // namespace quorvan
