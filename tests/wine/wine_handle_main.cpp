// Entry of the Wine program of the handle API's tests: attaches both loaded
// DLLs, quorvan.dll and the Quorvandll.dll its traces are compared with, to
// the simulated sensors before any test runs.
#include <gtest/gtest.h>

#include <cstdio>

#include "winshim/winshim.h"

int main(int argc, char **argv)
{
    for (const char *name : {"quorvan.dll", "Quorvandll.dll"}) {
        HMODULE dll = GetModuleHandleA(name);
        if (dll == nullptr || !quorvan_attach_simulator(dll)) {
            std::fprintf(stderr, "cannot attach %s to the simulated sensor\n", name);
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
