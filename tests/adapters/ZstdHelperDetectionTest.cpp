/*
 * Checks which zstd decompressor is chosen and how the one that works through an external runtime
 * treats good, damaged and unusual files. Candidates are tried in a fixed order: the configured
 * tool paths, then VEQ_KRH_NODE, then the configured runtime paths. The first detect() settles the
 * choice and later calls reuse it, so the table below needs a new Decompressor for each case.
 * runtimes_ counts runtime starts, which tells a candidate that was probed from one that was left
 * alone.
 */
#include "VEQTandrel/adapters/ZstdHelper.h"

#include "KRBotFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace veq {

namespace {

using ZstdHelper::Config;
using ZstdHelper::Decompressor;
using ZstdHelper::Detection;
using namespace std::chrono_literals;

const std::string kNotFound = "系统无 zstd CLI、KR Bot 运行时不可用";

// The script only exits with 0 and cannot decompress anything, which is enough here because
// detection accepts such a file as "zstd".
void makeExecutable(const std::filesystem::path& path) {
    veqtest::writeFile(path, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class ZstdDetection : public ::testing::Test {
protected:
    // GTEST_SKIP returns from this function alone, so a derived SetUp has to ask IsSkipped()
    // before it goes on.
    void SetUp() override {
        if (!krbottest::Runtimes::available()) GTEST_SKIP() << "needs /usr/bin/node and /usr/bin/zstd";
        makeExecutable(dir_ / "local/zstd");
        // The plain file lacks the execute permission and the directory below has it, so neither a
        // check for existence nor one for permissions alone is enough to pick a tool.
        veqtest::writeFile(dir_ / "plain/zstd", "not executable");
        std::filesystem::create_directories(dir_ / "directory/zstd");
        std::filesystem::permissions(dir_ / "directory/zstd", std::filesystem::perms::owner_all);
    }

    // Limits long enough for a loaded machine; the tests of the limits shorten them.
    Config config(std::vector<std::filesystem::path> tools, std::vector<std::filesystem::path> runtimes,
                  std::chrono::milliseconds limit = 60s) const {
        Config c;
        c.zstdToolPaths = std::move(tools);
        c.runtimePaths = std::move(runtimes);
        c.probeTimeLimit = limit;
        c.runTimeLimit = limit;
        return c;
    }

    veqtest::ScratchDir dir_;
    krbottest::Runtimes runtimes_;
};

TEST_F(ZstdDetection, FollowsTheOrderToolsThenRuntimes) {
    const auto tool = (dir_ / "local/zstd").string();
    const auto runtime = runtimes_.zstdRuntime().string();
    const auto missing = (dir_ / "missing").string();
    struct Case {
        const char* name;
        std::vector<std::filesystem::path> tools;
        std::optional<std::string> environment; // VEQ_KRH_NODE
        std::vector<std::filesystem::path> runtimes;
        Detection expected;
        std::string diagnosis;
    };
    // In the three cases that reach node through the runtime paths, VEQ_KRH_NODE names something
    // that cannot serve, so the expected path shows that the search went on.
    const Case cases[] = {
        {"a tool found at a later path", {missing, tool}, std::nullopt, {}, {true, "zstd", tool}, "解压器：zstd"},
        {"non-executable file and directory are no tools",
         {dir_ / "plain/zstd", dir_ / "directory/zstd", tool},
         runtime,
         {},
         {true, "zstd", tool},
         "解压器：zstd"},
        {"a tool wins over a runtime", {tool}, runtime, {runtime}, {true, "zstd", tool}, "解压器：zstd"},
        {"runtime from VEQ_KRH_NODE", {missing}, runtime, {}, {true, "node", runtime}, "解压器：node"},
        {"a runtime without zstd is passed over for the next",
         {},
         "/usr/bin/node",
         {runtime},
         {true, "node", runtime},
         "解压器：node"},
        {"a runtime that fails its probe is passed over",
         {},
         runtimes_.failingRuntime().string(),
         {runtime},
         {true, "node", runtime},
         "解压器：node"},
        {"an empty VEQ_KRH_NODE is a candidate that is not executable",
         {},
         "",
         {runtime},
         {true, "node", runtime},
         "解压器：node"},
        {"a missing VEQ_KRH_NODE path",
         {},
         missing,
         {},
         {false, "", kNotFound},
         "无 zstd 解压器（系统无 zstd CLI、KR Bot 运行时不可用）"},
        {"nothing at all",
         {dir_ / "plain/zstd"},
         std::nullopt,
         {dir_ / "directory/zstd"},
         {false, "", kNotFound},
         "无 zstd 解压器（系统无 zstd CLI、KR Bot 运行时不可用）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer stands for no variable at all, so an empty string can still be passed as
        // a value of its own.
        veqtest::ScopedEnv node("VEQ_KRH_NODE", c.environment ? c.environment->c_str() : nullptr);
        Decompressor decompressor(config(c.tools, c.runtimes));
        EXPECT_EQ(decompressor.detect(), c.expected);
        EXPECT_EQ(decompressor.diagnosis(), c.diagnosis);
    }
}

TEST_F(ZstdDetection, ARuntimeThatNeverAnswersItsProbeIsKilledAndPassedOver) {
    veqtest::ScopedEnv node("VEQ_KRH_NODE", runtimes_.sleepingRuntime().c_str());
    // Short for the sleeper, yet long enough for the real stand-in's probe that follows it.
    Decompressor decompressor(config({}, {runtimes_.zstdRuntime()}, 2s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(decompressor.detect(), (Detection{true, "node", runtimes_.zstdRuntime().string()}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(ZstdDetection, RuntimeFromEnvironmentCanBeLeftOut) {
    veqtest::ScopedEnv node("VEQ_KRH_NODE", runtimes_.zstdRuntime().c_str());
    auto c = config({}, {});
    // The variable names a runtime that works, so only this switch keeps detect() from succeeding,
    // and zero starts show that it was not even probed.
    c.runtimeFromEnvironment = false;
    Decompressor decompressor(c);
    EXPECT_FALSE(decompressor.detect().ok);
    EXPECT_EQ(runtimes_.starts(), 0u);
}

TEST_F(ZstdDetection, TheFirstResultStaysForTheLifeOfTheDecompressor) {
    const auto tool = dir_ / "later/zstd";
    // The failing runtime serves as a counter: one start means that one full search took place.
    Decompressor decompressor(config({tool}, {runtimes_.failingRuntime()}));
    EXPECT_FALSE(decompressor.detect().ok);
    EXPECT_EQ(runtimes_.starts(), 1u);
    makeExecutable(tool); // installed while running: not seen
    // A repeated search would now find the tool, which comes ahead of the runtimes. The kept
    // failure is returned instead, and the start count stays at 1.
    EXPECT_FALSE(decompressor.detect().ok);
    EXPECT_EQ(decompressor.diagnosis(), "无 zstd 解压器（系统无 zstd CLI、KR Bot 运行时不可用）");
    EXPECT_EQ(runtimes_.starts(), 1u);
}

TEST_F(ZstdDetection, ThreadsRacingForTheFirstDetectionShareOneProbe) {
    Decompressor decompressor(config({}, {runtimes_.zstdRuntime()}));
    // All six slots exist before the threads start, so the vector does not move them and each
    // thread writes only to its own.
    std::vector<Detection> seen(6);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&] { slot = decompressor.detect(); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& detection : seen)
        EXPECT_EQ(detection, (Detection{true, "node", runtimes_.zstdRuntime().string()}));
    EXPECT_EQ(runtimes_.starts(), 1u);
}

TEST_F(ZstdDetection, NothingFoundMeansNothingIsDecompressedAndNothingStarted) {
    Decompressor decompressor(config({}, {}));
    const auto log = dir_ / "session.jsonl.zstd";
    veqtest::writeFile(log, krbottest::zstdFrame("x\n"));
    EXPECT_EQ(decompressor.decompressFile(log), std::nullopt);
    EXPECT_TRUE(decompressor.summarizeBatch({log}).empty());
}

class NodeTier : public ZstdDetection {
protected:
    void SetUp() override {
        ZstdDetection::SetUp();
        if (IsSkipped()) return;
        decompressor_ = std::make_unique<Decompressor>(config({}, {runtimes_.zstdRuntime()}));
        // Detecting here spends the one probe up front, so a test that compares start counts sees
        // only what its own calls add. A failed assertion in SetUp keeps the test body from
        // running.
        ASSERT_EQ(decompressor_->detect().tool, "node");
    }
    std::unique_ptr<Decompressor> decompressor_;
};

TEST_F(NodeTier, DecompressesThroughTheRuntimeByItsRules) {
    const auto one = krbottest::zstdFrame("first\n");
    const auto two = krbottest::zstdFrame("second\n");
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {"one frame", one, "first\n"},
        {"two frames", one + two, "first\nsecond\n"},
        // The runtime keeps what decoded before the damage, here nothing: empty, not absent.
        {"truncated", one.substr(0, one.size() - 2), ""},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A shell would split or expand the spaces, quotes, dollar sign and semicolon, so the path
        // must reach the runtime unchanged.
        const auto log = dir_ / "a b \"c\" $d; e.jsonl.zstd";
        veqtest::writeFile(log, c.file);
        EXPECT_EQ(decompressor_->decompressFile(log), c.content);
    }
    EXPECT_EQ(decompressor_->decompressFile(dir_ / "missing.zstd"), std::nullopt);
}

TEST_F(NodeTier, OnlyRegularFilesReachTheRuntime) {
    // The runtime would block opening a FIFO and read a device without end, until its time limit.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.jsonl.zstd").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir_ / "device.jsonl.zstd");
    std::filesystem::create_directory(dir_ / "folder.jsonl.zstd");
    // The probe from SetUp is already in this count. An equal count afterwards means that the
    // files were turned down before a process was started for them.
    const auto startsBefore = runtimes_.starts();
    for (const char* name : {"fifo.jsonl.zstd", "device.jsonl.zstd", "folder.jsonl.zstd"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decompressor_->decompressFile(dir_ / name), std::nullopt);
    }
    EXPECT_EQ(runtimes_.starts(), startsBefore);
}

TEST_F(NodeTier, ARunThatNeverEndsIsKilledAtItsTimeLimit) {
    const auto log = dir_ / "session.jsonl.zstd";
    veqtest::writeFile(log, krbottest::zstdFrame("x\n"));
    // This Decompressor has no candidates in its paths, since runNodeDecompress takes the runtime
    // as an argument and does not depend on detection. The 1 s limit applies to that run.
    const Decompressor impatient(config({}, {}, 1s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(impatient.runNodeDecompress(log, runtimes_.sleepingRuntime()), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

} // namespace

} // namespace veq
