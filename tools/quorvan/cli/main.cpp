#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#define QUORVAN_ISATTY(fd) _isatty(fd)
#define QUORVAN_FILENO(f) _fileno(f)
#else
#include <unistd.h>
#define QUORVAN_ISATTY(fd) isatty(fd)
#define QUORVAN_FILENO(f) fileno(f)
#endif

#include "tools/quorvan/cli/app.h"

int main(int argc, char **argv)
{
    // Progress goes to stderr, so the bar is drawn when that is a terminal.
    const bool terminal = QUORVAN_ISATTY(QUORVAN_FILENO(stderr)) != 0;
    return quorvan::RunTool(argc, argv, std::cout, std::cerr, terminal);
}
