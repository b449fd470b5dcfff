// What an atomic write cut short leaves behind, and what is removed of it at start.

#include "VEQTandrel/platform/FileSystem.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <vector>

namespace veq {

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

const std::string_view kTargets[] = {"pairing.json", "identity.json"};

// Sets the modification time of `path` itself (a link is not followed).
void setModified(const std::filesystem::path& path, Clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec at{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

TEST(LeftoverTemporariesTest, OnlyOlderRegularFilesWithOurTemporaryNamesAreRemoved) {
    enum class Kind { regular, link, directory, fifo };
    enum class Age { older, atStart, newer };
    const struct {
        const char* name;
        Kind kind;
        Age age;
        bool removed;
    } cases[] = {
        // Our pattern: "." + a target's name + ".tmp." + six letters or digits.
        {".pairing.json.tmp.Ab3dE9", Kind::regular, Age::older, true},
        {".identity.json.tmp.zzzzzz", Kind::regular, Age::older, true},
        {".other.json.tmp.Ab3dE9", Kind::regular, Age::older, false},
        {".pairing.json.tmp.Ab3dE", Kind::regular, Age::older, false},
        {".pairing.json.tmp.Ab3dE9X", Kind::regular, Age::older, false},
        {".pairing.json.tmp.Ab3d-9", Kind::regular, Age::older, false},
        {".pairing.json.tmp.Ab3dE9.bak", Kind::regular, Age::older, false},
        {"pairing.json.tmp.Ab3dE9", Kind::regular, Age::older, false},
        {".pairing.jsonx.tmp.Ab3dE9", Kind::regular, Age::older, false},
        {"pairing.json", Kind::regular, Age::older, false},
        {"pairing.json.bad-1700000000", Kind::regular, Age::older, false},
        // Only regular files.
        {".pairing.json.tmp.Link01", Kind::link, Age::older, false},
        {".pairing.json.tmp.Dir001", Kind::directory, Age::older, false},
        {".pairing.json.tmp.Fifo01", Kind::fifo, Age::older, false},
        // Only older ones: a newer one may be another instance's write in progress.
        {".pairing.json.tmp.AtStrt", Kind::regular, Age::atStart, false},
        {".pairing.json.tmp.Newer1", Kind::regular, Age::newer, false},
    };
    veqtest::ScratchDir dir;
    const auto data = dir / "data";
    std::filesystem::create_directory(data);
    // Whatever a link names stays as it is.
    veqtest::writeFile(dir / "linked", "linked");
    const auto start = Clock::time_point(std::chrono::seconds(1700000000));
    for (const auto& c : cases) {
        const auto path = data / c.name;
        switch (c.kind) {
        case Kind::regular: veqtest::writeFile(path, "partial"); break;
        case Kind::link: std::filesystem::create_symlink(dir / "linked", path); break;
        case Kind::directory: std::filesystem::create_directory(path); break;
        case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        }
        setModified(path, c.age == Age::older ? start - 1s : c.age == Age::atStart ? start : start + 1s);
    }
    // Below the directory nothing is looked at.
    std::filesystem::create_directory(data / "below");
    veqtest::writeFile(data / "below" / ".pairing.json.tmp.Below1", "partial");
    setModified(data / "below" / ".pairing.json.tmp.Below1", start - 1s);

    std::size_t expected = 0;
    for (const auto& c : cases)
        expected += c.removed ? 1 : 0;
    EXPECT_EQ(platform::removeLeftoverTemporaries(data, kTargets, start), expected);
    for (const auto& c : cases)
        EXPECT_EQ(present(data / c.name), !c.removed) << c.name;
    EXPECT_TRUE(present(data / "below" / ".pairing.json.tmp.Below1"));
    EXPECT_EQ(veqtest::readFile(dir / "linked"), "linked");
}

// A process killed in the middle of writeFileAtomically (here by its file size limit) leaves a
// temporary file that the sweep knows as its own.
TEST(LeftoverTemporariesTest, WhatAWriteCutShortLeavesIsFoundAndRemoved) {
    veqtest::ScratchDir dir;
    veqtest::writeFile(dir / "pairing.json", "{}");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit noCore{0, 0};
        const rlimit small{1024, 1024};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::setrlimit(RLIMIT_FSIZE, &small);
        // Passing the limit ends the process as a kill would, unless the signal is ignored or held.
        ::signal(SIGXFSZ, SIG_DFL);
        sigset_t xfsz;
        sigemptyset(&xfsz);
        sigaddset(&xfsz, SIGXFSZ);
        ::sigprocmask(SIG_UNBLOCK, &xfsz, nullptr);
        const std::vector<std::uint8_t> bytes(4096, 'x');
        platform::writeFileAtomically(dir / "pairing.json", bytes);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename() != "pairing.json") left.push_back(entry.path().filename().string());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(platform::isAtomicWriteTemporary(left[0], "pairing.json")) << left[0];
    EXPECT_EQ(platform::removeLeftoverTemporaries(dir.path(), kTargets, Clock::now() + 1s), 1u);
    EXPECT_FALSE(present(dir / left[0]));
    EXPECT_EQ(veqtest::readFile(dir / "pairing.json"), "{}");
}

} // namespace

} // namespace veq
