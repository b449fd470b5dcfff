/*
 * Checks how a service description is built from device details, and how the publisher behaves
 * when publishing cannot succeed. The failures are an unreachable bus, a bus without Avahi, and a
 * port out of range. In each one start() has to return normally, log the reason and leave
 * isPublished() false. The two bus tests redirect the system bus through an environment variable,
 * which must be set before start() is called.
 */
#include "VEQTandrel/discovery/VEQBonjourPublisher.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

// POSIX leaves this declaration to the program. It is passed to the spawn call so that the child
// inherits the test's environment.
extern char** environ;

namespace veq {

namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(BonjourServiceTest, InstanceNameIsTheDisplayNameAndTheDeviceIdsLastSixCharacters) {
    // The tail is a hyphen and up to six id characters, 7 bytes here, which leaves 56 of a DNS
    // label's 63 bytes for the name. The family emoji takes 18 bytes, so 50 + 18 is too long; its
    // first 4-byte person would fit, but the joined sequence is dropped as a unit.
    const struct {
        const char* why;
        std::string name;
        std::string deviceId;
        std::string expected;
    } cases[] = {
        {"uuid device id", "Studio", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "Studio-D2E1F0"},
        {"short id taken whole", "Studio", "AB1", "Studio-AB1"},
        {"empty name", "", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "-D2E1F0"},
        {"long name cut to 63 bytes", std::string(80, 'a'), "XXXXXXABCDEF", std::string(56, 'a') + "-ABCDEF"},
        // Three-byte characters: 18 of them (54 bytes) fit before the 7-byte tail, 19 would not.
        {"cut between characters, never inside one", repeat("张", 20), "XXXXXXABCDEF", repeat("张", 18) + "-ABCDEF"},
        {"emoji sequence kept whole", std::string(50, 'a') + "👨‍👩‍👧", "ABCDEF",
         std::string(50, 'a') + "-ABCDEF"},
    };
    for (const auto& c : cases) {
        const auto name = BonjourService::instanceNameFor(c.name, c.deviceId);
        EXPECT_EQ(name, c.expected) << c.why;
        EXPECT_LE(name.size(), BonjourService::kMaxInstanceNameBytes) << c.why;
    }
}

TEST(BonjourServiceTest, TxtCarriesDeviceIdFingerprintAndTheWebSocketPortItIsGiven) {
    // The two ports differ so that a swap would show: 7000 belongs in the service record and 7001
    // in the TXT data as text.
    const auto service = BonjourService::make("DEV-1", "AA BB CC DD EE FF", 7000, 7001, "Mac");
    EXPECT_EQ(service.port, 7000);
    // Comparing vectors fixes the order of the entries and rules out extra ones.
    EXPECT_EQ(service.txt, (std::vector<std::pair<std::string, std::string>>{
                               {"deviceId", "DEV-1"}, {"fp", "AA BB CC DD EE FF"}, {"wsPort", "7001"}}));
}

TEST(BonjourPublisherTest, WithoutADaemonStartLogsTheFailureAndReturns) {
    // Point the system bus somewhere empty, so no daemon can be reached whatever runs on this machine.
    veqtest::ScratchDir dir;
    const auto address = "unix:path=" + (dir / "no-bus").string();
    veqtest::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    veqtest::LogCapture log;
    VEQBonjourPublisher publisher("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "AA BB CC DD EE FF", 6769, 6771, "Studio");
    publisher.stop(); // before start: nothing
    publisher.start();
    EXPECT_FALSE(publisher.isPublished());
    const auto lines = log.lines();
    // Exactly two lines also proves that the stop() before start() logged nothing. It is an
    // assertion because the lines are indexed next.
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    // This line is logged although publishing then fails, so its presence alone does not mean the
    // service is on the network.
    EXPECT_EQ(lines[0], "mDNS 广播: Studio-D2E1F0 _veq._tcp:6769 ws=6771 deviceId=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 "
                        "fp=AA BB CC DD EE FF");
    // rfind with position 0 is a "starts with" test. The reason after the prefix is left open.
    EXPECT_EQ(lines[1].rfind("mDNS 发布失败: ", 0), 0u) << lines[1];
    publisher.stop();
    publisher.stop();
    EXPECT_FALSE(publisher.isPublished());
}

// A private bus on which no Avahi daemon owns its name: the common case of a desktop without Avahi.
class EmptyBus {
public:
    // Starts the daemon with its stdout on a pipe and waits for the address line. On failure it
    // does not throw: address() stays empty if nothing was printed, and the test asserts on that.
    explicit EmptyBus(const std::filesystem::path& socket) {
        int out[2];
        // Close-on-exec keeps the original pipe ends out of the child. The dup2 action gives it a
        // stdout copy without that flag.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string listen = "--address=unix:path=" + socket.string();
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", listen.c_str(), nullptr};
        // posix_spawnp returns the error number itself. On failure the pid is unspecified, so it
        // is reset to -1 for the checks below and in the destructor.
        if (::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The daemon prints its address once it listens.
        char chunk[512];
        // Stops at a newline, end of file or a read error. End of file can arrive only because the
        // parent's write end was closed above; otherwise a daemon that died early would leave this
        // read blocked.
        for (ssize_t got;
             pid_ > 0 && address_.find('\n') == std::string::npos && (got = ::read(out[0], chunk, sizeof chunk)) > 0;)
            address_.append(chunk, static_cast<std::size_t>(got));
        ::close(out[0]);
        if (auto end = address_.find('\n'); end != std::string::npos) address_.resize(end);
    }
    // The guard matters because kill(-1) would signal every process the user may signal. waitpid
    // reaps the child so that no zombie remains.
    ~EmptyBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

TEST(BonjourPublisherTest, WithABusButNoDaemonStartFailsAtOnce) {
    veqtest::ScratchDir dir;
    // Declared before the publisher and therefore destroyed after it, so the bus outlives the
    // client that connects to it.
    EmptyBus bus(dir / "bus");
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    veqtest::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
    veqtest::LogCapture log;
    VEQBonjourPublisher publisher("DEV-1", "fp", 6769, 6770, "Mac");
    publisher.start();
    EXPECT_FALSE(publisher.isPublished());
    // Avahi's own text for an absent daemon, which shows that the bus was reached and only the
    // service was not there.
    EXPECT_TRUE(log.contains("mDNS 发布失败: Daemon not running")) << testing::PrintToString(log.lines());
}

TEST(BonjourPublisherTest, AnImpossiblePortIsAFailureNotACrash) {
    // Each pair has one port outside 0 to 65535 and one valid port, so both arguments are checked
    // separately.
    for (const auto& [port, wsPort] : {std::pair{70000, 6770}, std::pair{6769, -1}}) {
        veqtest::LogCapture log;
        VEQBonjourPublisher publisher("DEV-1", "fp", port, wsPort, "Mac");
        publisher.start();
        // The message must name the offending value: 70000 for the first pair, -1 for the second.
        EXPECT_TRUE(log.contains("mDNS 发布失败: 端口无效 " + std::to_string(port == 70000 ? port : wsPort)));
        EXPECT_FALSE(publisher.isPublished());
    }
}

} // namespace

} // namespace veq
