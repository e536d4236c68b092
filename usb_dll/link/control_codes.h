// The five control codes of the sensor's kernel-mode driver.
#pragma once

#include "usb_dll/platform.h"

constexpr DWORD IOCTL_ISO_STREAM_STOP = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_ISO_STREAM_START = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_READ_ISO_PIC = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_REGISTER_REQUEST = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80B, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_REGISTER_RESULT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80C, METHOD_BUFFERED, FILE_ANY_ACCESS);

static_assert(IOCTL_ISO_STREAM_STOP == 0x22201C, "stream stop");
static_assert(IOCTL_ISO_STREAM_START == 0x222020, "stream start");
static_assert(IOCTL_READ_ISO_PIC == 0x222028, "frame read");
static_assert(IOCTL_REGISTER_REQUEST == 0x22202C, "register transfer request");
static_assert(IOCTL_REGISTER_RESULT == 0x222030, "register result");

// A register transfer request and its result are both four bytes.
constexpr DWORD kRegisterPacketBytes = 4;
// Stream start and stop carry four bytes that the driver ignores.
constexpr DWORD kStreamPacketBytes = 4;
