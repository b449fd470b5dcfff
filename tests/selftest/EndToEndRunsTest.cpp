#include "VEQTandrel/selftest/E2EServer.h"
#include "VEQTandrel/selftest/TestDirectory.h"
#include "VEQTandrel/selftest/VEQE2ETest.h"
#include "VEQTandrel/selftest/VEQE2EWebSocketTest.h"

#include "support/LauncherProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace veq {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> entriesOf(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename());
    return names;
}

std::filesystem::path temporaryDirectory() { return TestDirectory::systemTemporaryDirectory(); }

// The end-to-end runs can fail: a phone the Mac does not know is refused at auth, and the report
// says so. Their temporary directories, which hold a private key, are gone after every run.
TEST(EndToEndRuns, PassWithAPairedPhoneAndFailWithAnUnknownOne) {
    struct Case {
        const char* name;
        bool webSocket;
        bool paired;
        bool result;
        std::vector<std::string> lines; // present in the report
    };
    const Case cases[] = {
        {"TCP, paired", false, true, true, {"  ✅ 连续 3 帧加密收发无 tag 错误", "通过 14 项，失败 0 项"}},
        {"TCP, not paired",
         false,
         false,
         false,
         {"  ✅ 发送 Auth", "  ❌ 收到 auth_ok 握手未完成", "通过 8 项，失败 1 项"}},
        {"WebSocket, paired", true, true, true, {"  ✅ WS 上连续 3 帧加密收发无 tag 错误", "通过 9 项，失败 0 项"}},
        {"WebSocket, not paired",
         true,
         false,
         false,
         {"  ✅ 发送 Auth", "  ❌ 收到 auth_ok 握手未完成", "通过 5 项，失败 1 项"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        E2ETestOptions options;
        options.out = &out;
        options.pairPhone = c.paired;
        const bool result = c.webSocket ? VEQE2EWebSocketTest::run(0, 0, options) : VEQE2ETest::run(0, options);
        EXPECT_EQ(result, c.result) << out.str();
        for (const auto& line : c.lines)
            EXPECT_NE(out.str().find("\n" + line + "\n"), std::string::npos) << line << "\n" << out.str();
        EXPECT_EQ(entriesOf(temporaryDirectory()), std::vector<std::string>{});
    }
}

TEST(EndToEndRuns, AServerThatCannotStartEndsTheRunAndRemovesItsDirectory) {
    veqtest::PortOccupier busy;
    std::ostringstream out;
    E2ETestOptions options;
    options.out = &out;
    EXPECT_FALSE(VEQE2ETest::run(busy.port(), options));
    EXPECT_EQ(out.str(), "VEQ/1 端到端握手测试（真实 TCP）\n==================\n  ❌ 服务端启动失败: IO_FAILED: "
                         "LISTEN_FAILED port=" +
                             std::to_string(busy.port()) + "\n");
    EXPECT_EQ(entriesOf(temporaryDirectory()), std::vector<std::string>{});
}

bool connects(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &peer.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    ::close(fd);
    return connected;
}

// Every 127/8 address reaches this machine, but only a listener bound to any address answers at
// 127.0.0.2: the test server must not be reachable from other machines.
TEST(EndToEndRuns, TheTestServerListensOnTheLoopbackAddressOnly) {
    TestDirectory directory("veq-e2e-");
    E2EServer server(directory.path(), {0, 0, "MAC", "Mac", "phone"}, nullptr);
    ASSERT_TRUE(server.start());
    for (const auto port : {server.boundPort(), server.boundWsPort()}) {
        ASSERT_NE(port, 0);
        EXPECT_TRUE(connects("127.0.0.1", port));
        EXPECT_FALSE(connects("127.0.0.2", port));
    }
}

// The test's signing key is its own, in its own directory: the user's data directory and
// credential store are never used.
TEST(EndToEndRuns, TheMacKeyLivesInTheTestDirectoryOnly) {
    TestDirectory directory("veq-e2e-");
    E2EServer server(directory.path(), {0, 0, "MAC", "Mac", "phone"}, nullptr);
    ASSERT_TRUE(server.macSigningPublicKey());
    EXPECT_EQ(veqtest::filePermissions(directory / "signing.key"), 0600u);
    const char* dataDir = std::getenv("VEQ_TANDREL_DATA_DIR");
    ASSERT_NE(dataDir, nullptr);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dataDir) / "signing.key"));
}

TEST(TestDirectory, IsNewPrivateAndGoneWithItsOwner) {
    TestDirectory outside("veq-x-");
    std::filesystem::path removed;
    {
        TestDirectory directory("veq-x-");
        ASSERT_TRUE(directory.created());
        EXPECT_NE(directory.path(), outside.path());
        EXPECT_EQ(directory.path().parent_path(), temporaryDirectory());
        EXPECT_TRUE(directory.path().filename().string().starts_with("veq-x-"));
        EXPECT_EQ(directory.path().filename().string().size(), 6u + 36u) << "the prefix and an upper-case UUID";
        EXPECT_EQ(veqtest::filePermissions(directory.path()), 0700u);
        veqtest::writeFile(directory / "sub/file", "x");
        // A link inside leads out of the directory; removing the directory leaves its target alone.
        veqtest::writeFile(outside / "kept", "x");
        std::filesystem::create_directory_symlink(outside.path(), directory / "link");
        removed = directory.path();
    }
    EXPECT_FALSE(std::filesystem::exists(removed));
    EXPECT_TRUE(std::filesystem::exists(outside / "kept"));
}

} // namespace

} // namespace veq
