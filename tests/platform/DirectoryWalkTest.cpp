#include "VEQTandrel/platform/DirectoryWalk.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace veq {

namespace {

using platform::DirectoryEntry;
using platform::WalkAction;

// Deeper than the 1,024 descriptors a process may hold open by default.
constexpr std::size_t kDeep = 1500;

std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

// `depth` directories named "d", one in the other, below `root`, with a log at the bottom. The
// whole path is far longer than a path may be, so it is made one level at a time.
void makeChain(const std::filesystem::path& root, std::size_t depth) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int file = ::openat(fd, "bottom.jsonl", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);
}

// Removes the chain again, from the bottom up, without a path that long.
void removeChain(const std::filesystem::path& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t depth = 0;
    for (int next; (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++depth) {
        ::close(fd);
        fd = next;
    }
    ::unlinkat(fd, "bottom.jsonl", 0);
    for (; depth > 0; --depth) {
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = parent;
        ::unlinkat(fd, "d", AT_REMOVEDIR);
    }
    ::close(fd);
}

// A chain of nested directories for the life of the object.
struct Chain {
    explicit Chain(std::size_t depth) { makeChain(dir.path(), depth); }
    ~Chain() { removeChain(dir.path()); }
    veqtest::ScratchDir dir;
};

TEST(DeepTree, TheWalkHoldsAFewDescriptorsHoweverDeepItGoes) {
    const Chain chain(kDeep);
    const auto& dir = chain.dir;
    const auto before = openDescriptors();
    std::size_t most = before;
    std::size_t directories = 0;
    std::size_t bottomDepth = 0;
    std::size_t bottomPathLength = 0;
    const bool walked = platform::walkDirectoryTree(
        dir.path(),
        [&](const DirectoryEntry& entry) {
            most = std::max(most, openDescriptors());
            if (entry.isDirectory()) ++directories;
            if (entry.name() == "bottom.jsonl") {
                bottomDepth = entry.depth();
                bottomPathLength = entry.relativePath().size();
            }
            return WalkAction::proceed;
        },
        kDeep + 1);
    EXPECT_TRUE(walked);
    EXPECT_EQ(directories, kDeep);
    EXPECT_EQ(bottomDepth, kDeep + 1);
    EXPECT_EQ(bottomPathLength, kDeep * 2 + std::string_view("bottom.jsonl").size());
    // The held levels, the directory being listed, and one being opened.
    EXPECT_LE(most - before, platform::kHeldWalkDirectories + 2);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(DeepTree, EntriesBelowTheDepthLimitAreNotMet) {
    const Chain chain(40);
    const auto& dir = chain.dir;
    for (const std::size_t limit : {1u, 2u, 32u}) {
        std::size_t deepest = 0;
        std::size_t met = 0;
        platform::walkDirectoryTree(
            dir.path(),
            [&](const DirectoryEntry& entry) {
                deepest = std::max(deepest, entry.depth());
                ++met;
                return WalkAction::proceed;
            },
            limit);
        EXPECT_EQ(deepest, limit);
        EXPECT_EQ(met, limit);
    }
}

// A directory moved away while the walk is inside it, below the levels the walk holds open: the
// walk finds its way back along the path it came and goes on with what is left.
TEST(DirectoryWalk, GoesOnWhenADirectoryIsMovedWhileItIsWalked) {
    veqtest::ScratchDir dir;
    std::string base;
    for (std::size_t level = 0; level < platform::kHeldWalkDirectories + 2; ++level)
        base += "d/";
    for (const auto& file : {base + "a/b/c/one", base + "a/b/c/two", base + "a/after", std::string("z/last")})
        veqtest::writeFile(dir / file, "x");
    std::set<std::string> met;
    bool moved = false;
    platform::walkDirectoryTree(
        dir.path(),
        [&](const DirectoryEntry& entry) {
            met.emplace(entry.relativePath());
            if (entry.relativePath().starts_with(base + "a/b/c/") && !moved) {
                std::filesystem::rename(dir / (base + "a/b"), dir / "b-moved");
                moved = true;
            }
            return WalkAction::proceed;
        },
        64);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(met.contains(base + "a/after"));
    EXPECT_TRUE(met.contains("z/last"));
}

} // namespace

} // namespace veq
