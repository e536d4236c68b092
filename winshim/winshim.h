// Runs a loaded Quorvandll.dll, the build on the real Windows API, against the
// simulated sensor: the DLL's imports of SetupAPI, the file and device calls,
// the local heap and the clock are pointed at stdcall adapters that end in
// qsim::machine(). Used by the tests that run the real DLL under Wine, where
// no sensor exists.
#pragma once

#include <windows.h>

// Patches the import address table of dll. Returns false, and names what is
// missing on stderr, when dll is no PE image or does not import every
// function that must reach the simulator; the table is then left as it was.
// Attaching a second time is harmless.
bool quorvan_attach_simulator(HMODULE dll);

// Puts the original imports back. Returns false if dll was not attached.
bool quorvan_detach_simulator(HMODULE dll);
