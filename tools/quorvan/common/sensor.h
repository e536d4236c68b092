// The sensor as the tool sees it: one open session, and the library's result
// codes put into words.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvan {

// A failure the sensor or the library reported; the text ends with the call
// and its result code, e.g. "no sensor found (InitImageDriver result 2)".
class SensorError : public std::runtime_error {
public:
    SensorError(const std::string &what, const char *call, int result);
    int result() const { return result_; }

private:
    int result_;
};

// Words for the results of the library's calls.
std::string InitResultWords(int result);         // InitImageDriver
std::string ImageResultWords(int result);        // GetImageH, GetImageK, GetImageKN
std::string ChangeResultWords(const char *what); // ChangeSleep/Speed/Freq, InitPara result 1
std::string SleepWords(int mode);                // Sleepmode result
std::string SpeedWords(int mode);                // Speedmode result
std::string FrequencyWords(int mode);            // Freqmode result

// True for the speed modes the library knows (15, 20, 25 or 30 frames a
// second), whose value is then the frame rate.
bool SpeedKnown(int speed);

class Device;

// The device opened with InitImageDriver (stream started) for as long as the
// object lives; closed with FreeImageDriver.
class Session {
public:
    Session();
    explicit Session(Device &device); // one of several sensors
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Closes now and reports a failed close (the destructor cannot).
    void close();

private:
    Device &device_;
    bool open_ = false;
};

} // namespace quorvan
