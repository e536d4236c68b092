/*
 * Ties an open sensor to the life of a Session and turns the library's numeric results into
 * sentences. The Session constructor opens the device and throws SensorError on any result but
 * QV_DRIVER_READY. From then on open_ records whether a close is still owed, by close() or by the
 * destructor. The functions that word a result or mode keep no state and fall back to a general
 * text for values they do not list.
 */
#include "tools/quorvan/common/sensor.h"

#include "Quorvandll.h"
#include "tools/quorvan/common/device.h"

namespace quorvan {

namespace {

std::string WithResult(const std::string &what, const char *call, int result)
{
    return what + " (" + call + " result " + std::to_string(result) + ")";
}

} // namespace

SensorError::SensorError(const std::string &what, const char *call, int result)
    : std::runtime_error(WithResult(what, call, result)), result_(result)
{
}

std::string InitResultWords(int result)
{
    switch (result) {
    case QV_DRIVER_READY: return "the sensor is ready";
    case QV_DRIVER_UNUSABLE:
        return "the sensor was found but cannot be used: it could not be opened or its image stream did not start";
    case QV_DRIVER_NOT_FOUND: return "no sensor found";
    default: return "unexpected answer from the library";
    }
}

std::string ImageResultWords(int result)
{
    switch (result) {
    case QV_IMAGE_OK: return "complete";
    case QV_IMAGE_TIMEOUT: return "the frame did not arrive within " + std::to_string(QV_FRAME_WAIT_MS) + " ms";
    case QV_IMAGE_NO_DEVICE: return "no sensor is open";
    case QV_IMAGE_BAD_WORD: return "the frame arrived damaged: a word lacked its tag bit";
    default: return "unexpected answer from the library";
    }
}

std::string ChangeResultWords(const char *what)
{
    return std::string("the ") + what + " was written but did not read back";
}

std::string SleepWords(int mode)
{
    switch (mode) {
    case QV_SLEEP_AWAKE: return "awake";
    case QV_SLEEP_ASLEEP: return "asleep";
    default: return "unknown: the sleep register could not be read or holds no known value";
    }
}

std::string SpeedWords(int mode)
{
    if (mode == QV_SPEED_15 || mode == QV_SPEED_20 || mode == QV_SPEED_25 || mode == QV_SPEED_30)
        return std::to_string(mode) + " frames per second";
    return "unknown: the speed registers could not be read or match no speed mode";
}

std::string FrequencyWords(int mode)
{
    if (mode == QV_FREQ_0 || mode == QV_FREQ_1 || mode == QV_FREQ_2) return "mode " + std::to_string(mode);
    return "unknown: the frequency registers could not be read or match no frequency mode";
}

Session::Session() : Session(Device::current()) {}

// Keeps only a reference, so the device must outlive the session.
Session::Session(Device &device) : device_(device)
{
    const int r = device_.open();
    // A throw here means the destructor never runs, so a device that failed to open gets no close
    // call.
    if (r != QV_DRIVER_READY) throw SensorError(InitResultWords(r), "InitImageDriver", r);
    open_ = true;
}

Session::~Session()
{
    // The result is dropped because an exception leaving a destructor would end the program; call
    // close() first to learn of a failure.
    if (open_) device_.close();
}

void Session::close()
{
    if (!open_) return;
    // Cleared before the call, so that when the throw below unwinds, the destructor does not close
    // the device a second time.
    open_ = false;
    const int r = device_.close();
    if (r != QV_FREE_CLOSED) throw SensorError("the sensor could not be closed", "FreeImageDriver", r);
}

bool SpeedKnown(int speed)
{
    return speed == QV_SPEED_15 || speed == QV_SPEED_20 || speed == QV_SPEED_25 || speed == QV_SPEED_30;
}

} // namespace quorvan
