// The platform under the library: the real Windows API in the Windows build of
// the sensor DLL, the simulated one (simwin/) everywhere else. The library's
// sources are the same in both.
#pragma once

#if defined(QUORVAN_SIMULATED)
#include "simwin/simwin.h"
#else
#include <windows.h>

// These build on <windows.h> and must come after it.
#include <setupapi.h>
#include <winioctl.h>
#endif
