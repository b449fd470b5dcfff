/*
 * Checks that only regular files, reached directly or through a symbolic link, can be read, and
 * only within the size limit.
 */
#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/platform/RegularFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

TEST(RegularFile, ReadsRegularFilesAndRefusesEverythingElse) {
    veqtest::ScratchDir dir;
    const std::string content(200000, 'q');
    veqtest::writeFile(dir / "file", content);
    std::filesystem::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");

    EXPECT_EQ(platform::readRegularFile(dir / "file"), content);
    EXPECT_EQ(platform::readRegularFile(dir / "link"), content);
    EXPECT_EQ(platform::readRegularFile(dir / "file", content.size()), content);
    // The limit is inclusive: 200000 bytes pass with a limit of 200000 and are refused with
    // 199999.
    EXPECT_FALSE(platform::readRegularFile(dir / "file", content.size() - 1));
    // No process writes to the fifo, so an open that waited for a writer would hang the test here.
    for (const char* name : {"fifo", "folder", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(platform::readRegularFile(dir / name));
        EXPECT_FALSE(platform::RegularFile::open(dir / name));
    }
    // A device that never reaches end of file must be refused on opening.
    EXPECT_FALSE(platform::RegularFile::open("/dev/zero"));
}

} // namespace
