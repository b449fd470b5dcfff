#include "VEQTandrel/app/LauncherText.h"

#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

bool hasFlag(int argc, char** argv, const char* flag) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (hasFlag(argc, argv, "--help") || hasFlag(argc, argv, "-h")) {
        std::cout << LauncherText::helpText() << '\n' << std::flush;
        return 0;
    }
    // The service itself is not wired into the launcher yet.
    std::cout << LauncherText::helpText() << '\n' << std::flush;
    return 0;
}
