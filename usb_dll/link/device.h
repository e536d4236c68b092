// The one device connection of the 21 exports.
#pragma once

#include "usb_dll/platform.h"

// Handle of the open default device (link/device_state.h); null while none is
// open, never INVALID_HANDLE_VALUE.
extern HANDLE &g_hDevice;
