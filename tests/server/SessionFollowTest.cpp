// A phone following sessions that their agents are still writing: an agent appends its log while
// the phone polls session.get through the server. A poll may land anywhere in a write, inside a
// line or a character; no poll ever shows fewer events than the one before, and a phone that asks
// only for what follows the last event it has ends with every event of the finished log, once.
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"
#include "VEQTandrel/server/MessageRouter.h"
#include "VEQTandrel/server/VEQServer.h"

#include "ServerFixtures.h"
#include "support/ManualClock.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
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

constexpr std::int64_t kNow = 1'800'000'000;

// A server whose router serves a Claude Code tree and a harness archive, and a phone paired with it
// and connected.
class FollowingPhone : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(claudeRoot / "p");
        std::filesystem::create_directories(harnessRoot / "--p--" / "krh-live");
        // The sessions exist (empty) before the phone asks for them.
        writeFile(claudeLogPath, "");
        writeFile(harnessLogPath, "");
        router = std::make_shared<MessageRouter>("MAC-FOLLOW", "Mac", "0.1.0", adapters, keyStore,
                                                 std::vector<std::filesystem::path>{}, nullptr);
        server = std::make_unique<VEQServer>(
            0, std::uint16_t{0}, [&](const std::string& id) { return paired.lookup(id); },
            [this](const VEQRequest& request, VEQConnection& conn) { return router->handle(request, &conn); },
            keyStore);
        ASSERT_TRUE(server->start().ok());
        paired.add(phone.deviceId(), phone.signingPublicKey());
        ASSERT_TRUE(phone.connectTcp(server->boundPort()));
        ASSERT_TRUE(phone.handshake(keyStore.signingPublicKeyData().value()));
    }

    void TearDown() override {
        phone.channel().close();
        if (server) server->stop();
    }

    std::optional<boost::json::object> sessionGet(const std::string& sessionId, std::int64_t sinceSeq,
                                                  std::int64_t limit) {
        return phone.call(++requestId, "session.get",
                          {{"session_id", sessionId}, {"since_seq", sinceSeq}, {"limit", limit}});
    }

    ScratchDir dir;
    const std::filesystem::path claudeRoot = dir / "projects";
    const std::filesystem::path harnessRoot = dir / "sessions";
    const std::filesystem::path claudeLogPath = claudeRoot / "p" / "cc-live.jsonl";
    const std::filesystem::path harnessLogPath = harnessRoot / "--p--" / "krh-live" / "session.jsonl";
    VEQKeyStore keyStore{dir / "keys", std::make_shared<platform::InMemoryCredentialStore>()};
    const std::vector<std::shared_ptr<AgentAdapter>> adapters{
        std::make_shared<KRBotAdapter>(harnessRoot, ZstdHelper::shared(), veqtest::fixedClock(kNow)),
        std::make_shared<ClaudeCodeAdapter>(claudeRoot, veqtest::fixedClock(kNow))};
    std::shared_ptr<MessageRouter> router;
    PairedPhones paired;
    std::unique_ptr<VEQServer> server;
    TestPhone phone{"FOLLOWING-PHONE"};
    std::int64_t requestId = 0;
};

TEST_F(FollowingPhone, PollsWhileTheLogsAreWrittenNeverLoseEvents) {
    std::atomic<bool> written{false};
    std::thread writer([&] {
        writeByteByByte({{claudeLogPath, claudeLog()}, {harnessLogPath, harnessLog()}});
        written = true;
    });
    std::size_t polls = 0;
    std::size_t last[2] = {0, 0};
    const char* const sessions[2] = {"cc-live", "krh-live"};
    // Polls both sessions until the writer is done, then once more to see the finished logs.
    for (bool lastRound = false; !lastRound && !::testing::Test::HasFailure(); ++polls) {
        lastRound = written;
        for (int which = 0; which < 2; ++which) {
            const auto reply = sessionGet(sessions[which], 0, 1000);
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
}

// The logs as their agents write them: real Claude Code records (one file of them ends without a
// line feed), blank lines, a line that is no record, characters of several bytes.
std::string realFormatClaudeLog() {
    const auto logs = std::filesystem::path(VEQ_TEST_DATA_DIR) / "claude-code-logs";
    std::string log;
    for (const char* name : {"edge_cases.jsonl", "representative_messages.jsonl"}) {
        log += readFile(logs / name);
        if (log.back() != '\n') log += '\n';
        log += "\n";
    }
    return log + "输出中断 {\"type\":\"user\"\n" +
           R"({"type":"user","message":{"role":"user","content":"最后一条 🚀"},"timestamp":"2025-06-14T12:00:00Z"})" +
           "\r\n";
}

std::string realFormatHarnessLog() {
    std::string log = R"({"type":"session/header","version":3,"id":"krh-live","cwd":"/Users/x/proj"})"
                      "\n";
    const char* const types[] = {"user/message", "assistant/message", "tool/call", "tool/result", "session/title"};
    for (int seq = 1; seq <= 40; ++seq) {
        log += R"({"type":")" + std::string(types[seq % 5]) + R"(","seq":)" + std::to_string(seq) +
               R"(,"time":1765000000,"data":{"content":"第 )" + std::to_string(seq) + R"( 步 é 🚀","name":"edit"}})" +
               "\n";
        if (seq % 13 == 0) log += "not a record\n\n";
    }
    return log;
}

// A phone that asks only for the events after the last one it has: the events it collects from a
// log being written equal the finished log's events, none missing and none twice. The writer
// appends pieces of random size and, after each, lets the phone poll at least once (so every stage
// of the write is seen) while it goes on writing the next piece.
TEST_F(FollowingPhone, FollowingWithSinceSeqCollectsEveryEventOnce) {
    struct Follower {
        std::string sessionId;
        std::filesystem::path log;
        std::string content;
        bool sinceIsInclusive; // the harness reads from since_seq on, Claude Code after it
        boost::json::array events;
        std::int64_t lastSeq = 0;
        std::size_t written = 0;
    };
    Follower followers[] = {{"cc-live", claudeLogPath, realFormatClaudeLog(), false, {}},
                            {"krh-live", harnessLogPath, realFormatHarnessLog(), true, {}}};

    // One round: pages until a page brings nothing new.
    const auto poll = [&](Follower& follower) {
        for (int page = 0; page < 10000; ++page) {
            const auto reply =
                sessionGet(follower.sessionId, follower.lastSeq + (follower.sinceIsInclusive ? 1 : 0), 3);
            const auto* data = reply ? reply->if_contains("data") : nullptr;
            const auto* events = data && data->is_object() ? data->as_object().if_contains("events") : nullptr;
            if (!events || !events->is_array()) {
                ADD_FAILURE() << follower.sessionId << ": no events in the answer";
                return;
            }
            if (events->as_array().empty()) return;
            for (const auto& event : events->as_array())
                follower.events.push_back(event);
            follower.lastSeq = follower.events.back().as_object().at("seq").as_int64();
        }
    };

    std::mutex mutex;
    std::condition_variable changed;
    int stages = 0;
    int stagesSeen = 0;
    bool finished = false;
    bool abandoned = false;
    std::thread writer([&] {
        std::mt19937 random(20'260'220);
        std::vector<int> fds;
        for (const auto& follower : followers)
            fds.push_back(::open(follower.log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        for (bool more = true; more;) {
            more = false;
            for (std::size_t i = 0; i < std::size(followers); ++i) {
                auto& follower = followers[i];
                const auto piece = std::min<std::size_t>(1 + random() % 97, follower.content.size() - follower.written);
                (void)!::write(fds[i], follower.content.data() + follower.written, piece);
                follower.written += piece;
                more = more || follower.written < follower.content.size();
            }
            std::unique_lock lock(mutex);
            ++stages;
            changed.notify_all();
            changed.wait(lock, [&] { return stagesSeen >= stages || abandoned; });
            if (abandoned) break;
        }
        for (const int fd : fds)
            ::close(fd);
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    });
    for (bool last = false; !last;) {
        int stage = 0;
        {
            std::lock_guard lock(mutex);
            stage = stages;
            last = finished;
        }
        for (auto& follower : followers)
            poll(follower);
        std::lock_guard lock(mutex);
        stagesSeen = stage;
        abandoned = ::testing::Test::HasFailure();
        last = last || abandoned;
        changed.notify_all();
    }
    writer.join();

    const auto finishedEvents = [](AgentAdapter&& adapter, const std::string& sessionId) {
        boost::json::array events;
        for (const auto& event : adapter.readEvents(sessionId, 0, 100'000))
            events.push_back(event.toDict());
        return events;
    };
    const auto claudeEvents =
        finishedEvents(ClaudeCodeAdapter(claudeRoot, veqtest::fixedClock(kNow)), followers[0].sessionId);
    const auto harnessEvents = finishedEvents(
        KRBotAdapter(harnessRoot, ZstdHelper::shared(), veqtest::fixedClock(kNow)), followers[1].sessionId);
    EXPECT_EQ(claudeEvents.size(), 33u);
    EXPECT_EQ(harnessEvents.size(), 40u);
    EXPECT_EQ(followers[0].events, claudeEvents);
    EXPECT_EQ(followers[1].events, harnessEvents);
}

} // namespace

} // namespace veqtest

} // namespace veq
