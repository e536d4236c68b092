// Entry of the Wine test programs: attaches the loaded Quorvandll.dll to the
// simulated sensor before any test runs.
#include <gtest/gtest.h>

#include <cstdio>

#include "winshim/winshim.h"

int main(int argc, char **argv)
{
    HMODULE dll = GetModuleHandleA("Quorvandll.dll");
    if (dll == nullptr) {
        std::fprintf(stderr, "Quorvandll.dll is not loaded\n");
        return 1;
    }
    if (!quorvan_attach_simulator(dll)) {
        std::fprintf(stderr, "cannot attach Quorvandll.dll to the simulated sensor\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
