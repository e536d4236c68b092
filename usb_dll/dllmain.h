/*
 * Declares the entry point with the signature the loader expects.
 */
#pragma once

#include "usb_dll/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
