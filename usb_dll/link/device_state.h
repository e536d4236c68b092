// The state of one open sensor, and the default device behind the 21 exports.
// Kept apart from link/device.h, the default handle alone, which tests and
// fuzzers see beside headers of their own.
#pragma once

#include <atomic>
#include <cstdint>

#include "Quorvandll.h"
#include "usb_dll/link/device.h"
#include "usb_dll/link/proctime.h"
#include "usb_dll/link/sensor_contract.h"

// Everything the library keeps for one sensor. The exports work on the
// default device (g_device); every handle of quorvan.h owns one of its own,
// so two sensors never share a stopwatch, a serial text or a frame.
struct CDevice {
    // Handle of the open device; null while none is open, never INVALID_HANDLE_VALUE.
    HANDLE m_hDevice = nullptr;
    // Times every bounded wait on this device.
    CProcTime m_procTime;
    // Set by the handle API's close while another thread may wait on the
    // device; the frame wait's polls give up when they see it. Never set on
    // the default device.
    std::atomic<bool> m_bClosing{false};
    // Six hex digits and the terminator; overwritten by each successful serial read.
    char m_szSerial[QV_SERIAL_CHARS + 1] = {};
    // The frame of the image call in progress, up to 153,600 bytes. It is kept
    // here rather than on the caller's stack, which for a worker thread is
    // often 64 KiB or less. The alignment keeps the decoder's vector loads
    // within cache lines.
    alignas(64) uint16_t m_frame[kHFrameWords];
};

// The one device of the 21 exports.
extern CDevice g_device;

// Finds the device interface at `index` of the sensor's interface class and
// opens it, as Init does for index 0: QV_INIT_OPENED, QV_INIT_OPEN_FAILED or
// QV_INIT_NOT_FOUND (with QV_INIT_ALREADY_OPEN when the device holds a
// handle). devicePath, when not null, receives the interface's device path
// (kOpenPathBytes, zero-terminated, "" when none was read); with open false
// the interface is only looked up, and QV_INIT_OPEN_FAILED means found.
// interfaceAbsent, when not null, is set when the set ends before `index`.
int OpenInterface(CDevice &dev, DWORD index, bool open, char *devicePath, bool *interfaceAbsent);
// Init, InitImageDriver and FreeImageDriver of one device; InitImageDriverAt
// is InitImageDriver for the interface at index, with OpenInterface's
// devicePath and interfaceAbsent.
int Init(CDevice &dev);
int InitImageDriver(CDevice &dev);
int InitImageDriverAt(CDevice &dev, DWORD index, char *devicePath, bool *interfaceAbsent);
int FreeImageDriver(CDevice &dev);

// The driver requests of one device (link/requests.cpp).
int RegisterRead(CDevice &dev, uint8_t target, uint16_t reg, uint8_t *value);
int RegisterWrite(CDevice &dev, uint8_t target, uint16_t reg, uint8_t value);
int IsoStreamStart(CDevice &dev);
int IsoStreamStop(CDevice &dev);
int ReadIsoPic(CDevice &dev, int32_t width, int32_t height, void *buffer, uint32_t *count);

// The image calls of one device (image/capture.cpp).
int GetImageH(CDevice &dev, uint16_t *h);
int GetImageK(CDevice &dev, uint16_t *k);
int GetImageKN(CDevice &dev, uint16_t *k, uint16_t *n);
// What those calls do once their frame is in: the images cleared, then the
// frame's words decoded into them, QV_IMAGE_OK or QV_IMAGE_BAD_WORD. Also
// for a frame the caller read itself (quorvan_decode_kn, quorvan_decode_h):
// no device, no state, so any thread may run them at once.
int DecodeImageH(const uint16_t *frame, uint16_t *h);
int DecodeImageKN(const uint16_t *frame, uint16_t *k, uint16_t *n);

// The settings of one device (settings/).
// The mode queries; answered, when not null, tells whether an attempt read
// every register it needed (so that an unknown mode is the sensor's answer,
// not a failed read).
int Sleepmode(CDevice &dev, bool *answered = nullptr);
int Speedmode(CDevice &dev, bool *answered = nullptr);
int Freqmode(CDevice &dev, bool *answered = nullptr);
int ChangeSleep(CDevice &dev, int mode);
int ChangeSpeed(CDevice &dev, int mode);
int ChangeFreq(CDevice &dev, int mode);
int InitPara(CDevice &dev);
const char *Serialnum(CDevice &dev);
