// The one device connection of the process.
#pragma once

#include "usb_dll/platform.h"

// Handle of the open device; null while none is open, never INVALID_HANDLE_VALUE.
extern HANDLE g_hDevice;
