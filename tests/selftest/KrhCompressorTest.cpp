/*
 * Checks how KrhCompressor::makeZstd chooses among candidate programs, with shell scripts standing
 * in for a node runtime and the zstd tool. The working scripts write a prefix of their own before
 * the text, so the target's content tells which candidate made it. The fixture keeps the scripts
 * in one scratch directory and lets makeZstd work in another, where leftover inputs can be looked
 * for. The last test runs a real zstd and decodes its output.
 */
#include "VEQTandrel/selftest/KrhCompressor.h"

#include "VEQTandrel/platform/ZstdDecoder.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

namespace veq {

namespace {

using namespace std::chrono_literals;

const std::string kText = "{\"type\":\"session/header\"}\n";

// Stand-ins for a node runtime and the zstd tool. A runtime is called with -e, the script, the input
// and the target; the tool with -q -f -o, the target, --, the input: both find the target in $4.
const std::map<std::string, std::string> kScripts = {
    {"runtime works", R"(printf 'runtime:%s:' "$ELECTRON_RUN_AS_NODE" > "$4"; cat "$3" >> "$4")"},
    {"tool works", R"(printf 'tool:' > "$4"; cat "$6" >> "$4")"},
    {"exits 1", "printf 'partial' > \"$4\"; exit 1"},
    {"empty output", ": > \"$4\""},
    {"hangs", "exec sleep 30"},
};

class KrhCompressorTest : public ::testing::Test {
protected:
    // The path of a stand-in; "missing" names nothing, "not executable" a working script of mode 0644.
    std::filesystem::path standIn(const std::string& kind) {
        const auto path = bin / kind;
        // A script is written once per test and then reused. kScripts has no entry for "missing",
        // so at() below would throw without this return.
        if (kind == "missing" || std::filesystem::exists(path)) return path;
        // The non-executable file gets the body of "runtime works", so its mode is the one thing
        // that can make it fail.
        const bool runnable = kind != "not executable";
        veqtest::writeFile(path, "#!/bin/sh\n" + kScripts.at(runnable ? kind : "runtime works") + "\n");
        ::chmod(path.c_str(), runnable ? 0755 : 0644);
        return path;
    }

    // The prefix must match the names KrhCompressor gives its input files, or checks on this list
    // would pass whatever was left behind.
    std::vector<std::string> leftInputs() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(work.path()))
            if (entry.path().filename().string().starts_with("veq-krh-in-")) names.push_back(entry.path().filename());
        return names;
    }

    veqtest::ScratchDir work;
    veqtest::ScratchDir binDir;
    // Must stay below binDir: members are initialised in declaration order and this one reads
    // binDir.path().
    std::filesystem::path bin = binDir.path();
};

TEST_F(KrhCompressorTest, TakesTheFirstCandidateThatProducesAFileAndLeavesNothingElse) {
    struct Case {
        std::vector<std::string> runtimes;
        std::string tool; // "missing" for no tool
        std::string made; // what the target holds; empty when nothing was made
    };
    // In the row with "hangs" and "empty output", the first is stopped at the time limit, the
    // second leaves a target of no bytes, which counts as failure, and the tool then makes "tool:"
    // plus the text. The 1 in "runtime:1:" is the value of ELECTRON_RUN_AS_NODE the script was
    // given.
    const Case cases[] = {
        {{}, "missing", ""},
        {{"missing"}, "missing", ""},
        {{"not executable"}, "missing", ""},
        {{"exits 1"}, "missing", ""},
        {{"empty output"}, "missing", ""},
        {{"hangs"}, "missing", ""},
        {{"runtime works"}, "missing", "runtime:1:" + kText},
        {{"exits 1"}, "tool works", "tool:" + kText},
        {{"hangs", "empty output"}, "tool works", "tool:" + kText},
        {{"missing", "runtime works"}, "tool works", "runtime:1:" + kText},
        {{}, "exits 1", ""},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& runtime : c.runtimes)
            name += runtime + ", ";
        SCOPED_TRACE(name + "tool " + c.tool);
        KrhCompressor::Config config;
        // Keeps a VEQ_KRH_NODE set on the developer's machine from running ahead of the row's
        // candidates.
        config.runtimeFromEnvironment = false;
        for (const auto& runtime : c.runtimes)
            config.runtimePaths.push_back(standIn(runtime));
        config.zstdToolPaths = {standIn(c.tool)};
        // Far below the 30 s the hanging script sleeps; the 5 s bound further down leaves room for
        // slow machines.
        config.timeLimit = 300ms;
        const auto target = work / "out.zstd";

        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(KrhCompressor::makeZstd(kText, target, work.path(), config), !c.made.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a hanging candidate is stopped";
        if (c.made.empty()) {
            EXPECT_FALSE(std::filesystem::exists(target)) << "a failed candidate's output is removed";
        } else {
            EXPECT_EQ(veqtest::readFile(target), c.made);
        }
        EXPECT_EQ(leftInputs(), std::vector<std::string>{}) << "every input file is removed";
        // The rows share one target path, so a file left here would make a later failing row look
        // as if it had output.
        std::filesystem::remove(target);
    }
}

TEST_F(KrhCompressorTest, TheRuntimeNamedInTheEnvironmentComesFirstAndAnEmptyNameIsPassedOver) {
    KrhCompressor::Config config;
    // The tool would work in both blocks, so the "runtime:1:" prefix in the first proves that the
    // environment's runtime was tried before it.
    config.zstdToolPaths = {standIn("tool works")};
    const auto target = work / "out.zstd";
    {
        veqtest::ScopedEnv node("VEQ_KRH_NODE", standIn("runtime works").c_str());
        ASSERT_TRUE(KrhCompressor::makeZstd(kText, target, work.path(), config));
        EXPECT_EQ(veqtest::readFile(target), "runtime:1:" + kText);
    }
    {
        veqtest::ScopedEnv node("VEQ_KRH_NODE", "");
        ASSERT_TRUE(KrhCompressor::makeZstd(kText, target, work.path(), config));
        EXPECT_EQ(veqtest::readFile(target), "tool:" + kText);
    }
}

TEST_F(KrhCompressorTest, TheRealZstdToolMakesOneFrameOfTheText) {
    KrhCompressor::Config config;
    config.runtimeFromEnvironment = false;
    if (!std::filesystem::exists("/usr/bin/zstd")) GTEST_SKIP() << "no zstd tool on this machine";
    const auto target = work / "out.zstd";
    ASSERT_TRUE(KrhCompressor::makeZstd(kText, target, work.path(), config));
    // Comparing with a filled optional fails both when the file cannot be decoded and when the
    // text differs.
    EXPECT_EQ(platform::ZstdDecoder::decompressFile(target), std::optional<std::string>(kText));
}

} // namespace

} // namespace veq
