// Every call the tool makes into the library goes through Device, and only
// device.cpp includes the library's functions' declarations for calling
// them: the tool drives one sensor, through Quorvandll's exports, and a tool
// that drives several changes this one room (a Device per sensor) rather
// than every command. The result codes and limits (QV_*) the callers compare
// with still come from Quorvandll.h.
#pragma once

#include <cstdint>
#include <string>

namespace quorvan {

class Device {
public:
    // The sensor this process drives.
    static Device &current();

    int open();  // InitImageDriver: opens the device and starts its stream
    int close(); // FreeImageDriver

    std::string libraryVersion(); // GetDLLversion
    std::string serial();         // Serialnum (QV_SERIAL_UNKNOWN when unreadable)
    int sleepMode();              // Sleepmode
    int speedMode();              // Speedmode
    int freqMode();               // Freqmode
    int changeSleep(int mode);    // ChangeSleep
    int changeSpeed(int mode);    // ChangeSpeed
    int changeFreq(int mode);     // ChangeFreq
    int loadDefaults();           // InitPara

    int readRegister(uint8_t target, uint16_t address, uint8_t *value); // RegisterRead
    int writeRegister(uint8_t target, uint16_t address, uint8_t value); // RegisterWrite
    int waitSleep();                                                    // WaitSleep

    // ReadIsoPic: one frame's words as the driver delivers them.
    int readFrame(int32_t width, int32_t height, void *buffer, uint32_t *count);
    int imageH(uint16_t *h);               // GetImageH
    int imageK(uint16_t *k);               // GetImageK
    int imageKN(uint16_t *k, uint16_t *n); // GetImageKN

private:
    Device() = default;
};

} // namespace quorvan
