/*
 * Checks the zstd decoder through its three entry points: decoding from memory, streaming a file
 * to a sink, and decompressing a file into one string. The installed zstd command line tool serves
 * as an independent reference, so a table of good and damaged files must give the same content, or
 * the same refusal, from both. Further tests cover a damaged checksum, the output cap, a sink that
 * ends the decoding early, and paths that are not regular files. Files live in scratch
 * directories, and the tool runs as a child process with limits on time and output.
 */
#include "VEQTandrel/platform/ChildProcess.h"
#include "VEQTandrel/platform/ZstdDecoder.h"

#include "KRBotFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace veq {

namespace {

using platform::ZstdDecoder;
using Status = ZstdDecoder::Status;
using namespace std::chrono_literals;

// Comes to 4,888,890 bytes: 19 fixed bytes in each of 200000 lines, the four Chinese characters
// taking 12 of them, plus 1,088,890 digits.
std::string bigText() {
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "line " + std::to_string(i) + " 会话日志\n";
    return text;
}

// A skippable frame (magic 0x184D2A50, 4-byte length, payload) that decoders pass over.
std::string skippableFrame() {
    // The explicit length keeps the zero bytes, at which a plain C string would end: 4 magic + 4
    // length + 3 payload = 11. The literal is split because a, b and c are hex digits and would
    // otherwise extend the last \x00 escape.
    return std::string("\x50\x2A\x4D\x18\x03\x00\x00\x00"
                       "abc",
                       11);
}

// Gives the tool's output, or nullopt when the run did not succeed, so a refusal compares equal to
// a case without content. An empty string is different: it means the tool succeeded and decoded
// nothing.
std::optional<std::string> zstdTool(const std::filesystem::path& file) {
    platform::ChildProcess::Options options;
    options.executable = "/usr/bin/zstd";
    options.arguments = {"-dc", "--", file.string()};
    options.maxOutputBytes = 1 << 30;
    options.timeLimit = 60s;
    auto result = platform::ChildProcess::run(options);
    if (!result.succeeded()) return std::nullopt;
    return std::move(result.output);
}

TEST(ZstdDecoder, AgreesWithTheZstdToolOnWhatCountsAsDecompressed) {
    const auto one = krbottest::zstdFrame("first frame\n");
    const auto two = krbottest::zstdFrame("second frame\n", 19);
    const auto big = bigText();
    const auto bigFrame = krbottest::zstdFrame(big);
    auto badMagic = one;
    badMagic[0] = 'X';
    struct Case {
        const char* name;
        std::string file;
        Status status;
        std::optional<std::string> content;
    };
    // A cut inside a frame is truncated, while stray bytes after a complete frame are corrupt,
    // even two bytes, too few to hold a magic number. An empty file has no content at all, whereas
    // a frame of nothing decodes to an empty string.
    const Case cases[] = {
        {"one frame", one, Status::ok, "first frame\n"},
        {"two concatenated frames are both decoded", one + two, Status::ok, "first frame\nsecond frame\n"},
        {"a skippable frame is passed over", skippableFrame() + one, Status::ok, "first frame\n"},
        {"a frame of nothing", krbottest::zstdFrame(""), Status::ok, ""},
        {"content larger than every buffer", bigFrame, Status::ok, big},
        {"empty file", "", Status::empty, std::nullopt},
        {"truncated frame", one.substr(0, one.size() - 3), Status::truncated, std::nullopt},
        {"truncated second frame", one + two.substr(0, 9), Status::truncated, std::nullopt},
        {"cut inside a large frame", bigFrame.substr(0, bigFrame.size() / 2), Status::truncated, std::nullopt},
        {"trailing garbage after a frame", one + "garbage!", Status::corrupt, std::nullopt},
        {"two stray bytes after a frame", one + "\x01\x02", Status::corrupt, std::nullopt},
        {"a frame that fills the output buffer exactly", krbottest::zstdFrame(std::string(10 << 20, 'a'), 19),
         Status::ok, std::string(10 << 20, 'a')},
        {"not zstd at all", badMagic, Status::corrupt, std::nullopt},
        {"plain text", "{\"type\":\"session/header\"}\n", Status::corrupt, std::nullopt},
    };
    veqtest::ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "session.jsonl.zstd";
        veqtest::writeFile(file, c.file);
        std::string streamed;
        const auto status = ZstdDecoder::decodeFile(file, [&](std::string_view piece) {
            streamed.append(piece);
            return true;
        });
        EXPECT_EQ(status, c.status);
        const auto whole = ZstdDecoder::decompressFile(file);
        EXPECT_EQ(whole, c.content);
        // Streamed pieces are compared only for good files, since a sink may already have received
        // text before a later fault shows.
        if (c.content) {
            EXPECT_EQ(streamed, *c.content);
        }
        EXPECT_EQ(zstdTool(file), c.content) << "the zstd tool disagrees";
    }
}

TEST(ZstdDecoder, ToolMadeFrameWithADamagedByteFailsByItsChecksum) {
    veqtest::ScratchDir dir;
    const auto plain = dir / "log";
    veqtest::writeFile(plain, bigText());
    platform::ChildProcess::Options options;
    options.executable = "/usr/bin/zstd";
    options.arguments = {"-q", "-c", "--", plain.string()};
    options.maxOutputBytes = 1 << 30;
    options.timeLimit = 60s;
    auto compressed = platform::ChildProcess::run(options).output;
    // Also guards the index below: with empty output, size() - 2 would wrap around.
    ASSERT_GT(compressed.size(), 100u);
    // The checksum is the frame's last four bytes, so the compressed blocks stay intact and only
    // the checksum comparison can fail. XOR with a nonzero value is certain to change the byte.
    compressed[compressed.size() - 2] ^= 0x55; // inside the checksum
    const auto file = dir / "log.zstd";
    veqtest::writeFile(file, compressed);
    EXPECT_EQ(ZstdDecoder::decompressFile(file), std::nullopt);
    EXPECT_EQ(zstdTool(file), std::nullopt);
}

TEST(ZstdDecoder, OutputCapStopsABomb) {
    const auto bomb = krbottest::zstdFrame(std::string(10 << 20, 'a'), 19);
    ASSERT_LT(bomb.size(), 4096u);
    EXPECT_EQ(ZstdDecoder::decode(
                  bomb, [](std::string_view) { return true; }, 1 << 20),
              Status::tooLarge);
    // The cap is inclusive: 10,485,760 bytes of output pass a cap of exactly that size, while the
    // 1,048,576 cap above refuses them.
    EXPECT_EQ(ZstdDecoder::decode(
                  bomb, [](std::string_view) { return true; }, 10 << 20),
              Status::ok);
}

TEST(ZstdDecoder, SinkCanStopTheDecoding) {
    const auto frame = krbottest::zstdFrame(bigText());
    int pieces = 0;
    // The sink accepts the first piece and refuses the second, so a count of 2 shows that it is
    // not called again after returning false.
    EXPECT_EQ(ZstdDecoder::decode(frame, [&](std::string_view) { return ++pieces < 2; }), Status::stopped);
    EXPECT_EQ(pieces, 2);
}

TEST(ZstdDecoder, ReadsOnlyRegularFiles) {
    veqtest::ScratchDir dir;
    const auto fifo = dir / "session.jsonl.zstd";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever opens the FIFO: a blocking open or read would hang here for good.
    EXPECT_EQ(ZstdDecoder::decodeFile(fifo, [](std::string_view) { return true; }), Status::unreadable);
    EXPECT_EQ(ZstdDecoder::decodeFile(dir.path(), [](std::string_view) { return true; }), Status::unreadable);
    EXPECT_EQ(ZstdDecoder::decodeFile(dir / "missing", [](std::string_view) { return true; }), Status::unreadable);
    // A device that can be opened and read without blocking but never reaches an end, so waiting
    // for end of file would not finish.
    EXPECT_EQ(ZstdDecoder::decodeFile("/dev/zero", [](std::string_view) { return true; }), Status::unreadable);
}

} // namespace

} // namespace veq
