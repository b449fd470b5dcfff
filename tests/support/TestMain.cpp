#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

using namespace veq;

// Every test process gets a scratch home: HOME, the XDG folders, the data directory and TMPDIR all
// point into a fresh directory, so no test can touch a real home, keyring or data directory.
int main(int argc, char** argv) {
    const auto root = veqtest::makeTempDirectory("veq-test-");
    const auto sub = [&](const char* name) {
        auto dir = root / name;
        std::filesystem::create_directories(dir);
        return dir.string();
    };
    ::setenv("HOME", sub("home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", sub("home/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", sub("home/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", sub("home/.cache").c_str(), 1);
    ::setenv("VEQ_TANDREL_DATA_DIR", sub("data").c_str(), 1);
    ::setenv("TMPDIR", sub("tmp").c_str(), 1);
    for (const char* name : {"VEQ_KRH_SESSIONS_ROOT", "KRH_HOME", "VEQ_KRH_NODE"})
        ::unsetenv(name);
    if (!std::getenv("VEQ_TEST_KEEP_DBUS")) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return rc;
}
