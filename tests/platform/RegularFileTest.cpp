/*
 * Checks which paths may be read as a regular file and which reason is given for a refusal. One
 * scratch folder holds a file, links, a FIFO and a directory, and each refused path goes through
 * the plain read, the open and the read that reports a kind.
 */
#include "VEQTandrel/platform/RegularFile.h"

#include "VEQTandrel/platform/FileSystem.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace veq {

namespace {

TEST(RegularFile, ReadsRegularFilesAndRefusesEverythingElse) {
    veqtest::ScratchDir dir;
    const std::string content(200000, 'q');
    veqtest::writeFile(dir / "file", content);
    std::filesystem::create_symlink(dir / "file", dir / "link");
    // An ordinary blocking open of a FIFO for reading waits for a writer, and there is none here,
    // so a reader that opened it that way would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");

    EXPECT_EQ(platform::readRegularFile(dir / "file"), content);
    EXPECT_EQ(platform::readRegularFile(dir / "link"), content);
    EXPECT_EQ(platform::readRegularFile(dir / "file", content.size()), content);
    // The limit is inclusive: 200000 bytes pass at 200000 and are refused at 199999.
    EXPECT_FALSE(platform::readRegularFile(dir / "file", content.size() - 1));
    // The link points to itself, so resolving it fails although the entry exists.
    std::filesystem::create_symlink("loop", dir / "loop");
    using Kind = platform::RegularFileContent::Kind;
    const std::pair<const char*, Kind> refused[] = {{"fifo", Kind::notRegular},
                                                    {"folder", Kind::notRegular},
                                                    {"missing", Kind::missing},
                                                    {"file/below", Kind::missing},
                                                    {"loop", Kind::unreadable}};
    for (const auto& [name, kind] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(platform::readRegularFile(dir / name));
        EXPECT_FALSE(platform::RegularFile::open(dir / name));
        EXPECT_EQ(platform::readRegularFileContent(dir / name).kind, kind);
    }
    EXPECT_EQ(platform::readRegularFileContent(dir / "file", content.size() - 1).kind, Kind::tooLarge);
    EXPECT_EQ(platform::readRegularFileContent(dir / "file").bytes, content);
    EXPECT_FALSE(platform::RegularFile::open("/dev/zero"));
}

} // namespace

} // namespace veq
