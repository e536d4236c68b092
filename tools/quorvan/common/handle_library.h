// Where the handle library (quorvan.h) comes from. On Linux the tool is
// linked with it. quorvan.exe imports Quorvandll.dll alone, so that it starts
// and drives the first sensor with nothing else beside it; it loads quorvan.dll
// only when a command needs the handle library (`list`, --sensor), from its
// own folder, and handle_library_win.cpp forwards the quorvan_* calls to it.
#pragma once

namespace quorvan {

#ifdef _WIN32
// True when quorvan.dll stands beside the program (it is not loaded yet).
bool HandleLibraryBeside();
// Loads quorvan.dll the first time; throws SensorError saying what is
// missing when the file is not there, does not load, or lacks a function.
void RequireHandleLibrary();
#else
inline bool HandleLibraryBeside()
{
    return true;
}
inline void RequireHandleLibrary() {}
#endif

} // namespace quorvan
