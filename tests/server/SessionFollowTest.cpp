// A phone following sessions that their agents are still writing: an agent appends its log byte
// by byte, characters of several bytes included, while the phone polls session.get through the
// server. A poll may land anywhere in a write, and no poll ever shows fewer events than the one
// before.
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"
#include "VEQTandrel/server/MessageRouter.h"
#include "VEQTandrel/server/VEQServer.h"

#include "ServerFixtures.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace veq {

namespace veqtest {

namespace {

constexpr int kRecords = 12;

std::string claudeLog() {
    std::string log;
    for (int i = 0; i < kRecords; ++i)
        log += R"({"type":")" + std::string(i % 2 ? "assistant" : "user") + R"(","message":{"content":"第)" +
               std::to_string(i) + R"(条消息 é 🚀"},"timestamp":"2025-06-14T10:00:00.000Z"})" + "\n";
    return log;
}

std::string harnessLog() {
    std::string log = R"({"type":"session/header","id":"krh-live","cwd":"/Users/x/proj"})"
                      "\n";
    for (int i = 0; i < kRecords; ++i)
        log +=
            R"({"type":"assistant/message","seq":)" + std::to_string(i) + R"(,"data":{"content":"写到一半 ✅"}})" + "\n";
    return log;
}

// Appends the logs one byte at a time, taking turns, with a write call per byte.
void writeByteByByte(const std::vector<std::pair<std::filesystem::path, std::string>>& logs) {
    std::vector<int> fds;
    for (const auto& [path, text] : logs) {
        std::filesystem::create_directories(path.parent_path());
        fds.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    }
    std::size_t longest = 0;
    for (const auto& [path, text] : logs)
        longest = std::max(longest, text.size());
    for (std::size_t at = 0; at < longest; ++at) {
        for (std::size_t i = 0; i < logs.size(); ++i)
            if (at < logs[i].second.size()) (void)!::write(fds[i], &logs[i].second[at], 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (const int fd : fds)
        ::close(fd);
}

std::size_t eventCount(const std::optional<boost::json::object>& reply) {
    if (!reply) return 0;
    const auto* data = reply->if_contains("data");
    if (!data || !data->is_object()) return 0;
    const auto* events = data->as_object().if_contains("events");
    return events && events->is_array() ? events->as_array().size() : 0;
}

TEST(SessionFollow, PollsWhileTheLogsAreWrittenNeverLoseEvents) {
    ScratchDir dir;
    const auto claudeRoot = dir / "projects";
    const auto harnessRoot = dir / "sessions";
    std::filesystem::create_directories(claudeRoot / "p");
    std::filesystem::create_directories(harnessRoot / "--p--" / "krh-live");
    // The sessions exist (empty) before the phone asks for them.
    writeFile(claudeRoot / "p" / "cc-live.jsonl", "");
    writeFile(harnessRoot / "--p--" / "krh-live" / "session.jsonl", "");

    VEQKeyStore keyStore(dir / "keys", std::make_shared<platform::InMemoryCredentialStore>());
    const std::vector<std::shared_ptr<AgentAdapter>> adapters{std::make_shared<KRBotAdapter>(harnessRoot),
                                                              std::make_shared<ClaudeCodeAdapter>(claudeRoot)};
    auto router = std::make_shared<MessageRouter>("MAC-FOLLOW", "Mac", "0.1.0", adapters, keyStore,
                                                  std::vector<std::filesystem::path>{}, nullptr);
    PairedPhones paired;
    VEQServer server(
        0, std::uint16_t{0}, [&](const std::string& id) { return paired.lookup(id); },
        [&](const VEQRequest& request, VEQConnection& conn) { return router->handle(request, &conn); }, keyStore);
    ASSERT_TRUE(server.start().ok());
    TestPhone phone("FOLLOWING-PHONE");
    paired.add(phone.deviceId(), phone.signingPublicKey());
    ASSERT_TRUE(phone.connectTcp(server.boundPort()));
    ASSERT_TRUE(phone.handshake(keyStore.signingPublicKeyData().value()));

    std::atomic<bool> written{false};
    std::thread writer([&] {
        writeByteByByte({{claudeRoot / "p" / "cc-live.jsonl", claudeLog()},
                         {harnessRoot / "--p--" / "krh-live" / "session.jsonl", harnessLog()}});
        written = true;
    });
    std::int64_t id = 0;
    std::size_t polls = 0;
    std::size_t last[2] = {0, 0};
    const char* const sessions[2] = {"cc-live", "krh-live"};
    // Polls both sessions until the writer is done, then once more to see the finished logs.
    for (bool lastRound = false; !lastRound && !::testing::Test::HasFailure(); ++polls) {
        lastRound = written;
        for (int which = 0; which < 2; ++which) {
            const auto reply = phone.call(++id, "session.get", {{"session_id", sessions[which]}, {"limit", 1000}});
            const bool ok = reply && reply->if_contains("ok") && reply->at("ok") == true;
            EXPECT_TRUE(ok) << sessions[which];
            const auto count = eventCount(reply);
            EXPECT_GE(count, last[which]) << sessions[which] << " after " << polls << " polls";
            last[which] = count;
        }
    }
    writer.join();
    EXPECT_EQ(last[0], static_cast<std::size_t>(kRecords));
    EXPECT_EQ(last[1], static_cast<std::size_t>(kRecords));
    EXPECT_GT(polls, 10u);
    phone.channel().close();
    server.stop();
}

} // namespace

} // namespace veqtest

} // namespace veq
