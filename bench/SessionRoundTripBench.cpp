// session.list and session.get end to end: a paired test phone seals each request, sends it over
// loopback TCP to a real server whose router holds the real adapters (the harness archive and a
// Claude Code projects tree, in the app's order), and opens the answer. The ceiling of each is the
// same adapter calls the router makes, made directly in this process.
//
// Default: the small Claude corpus; with --full or VEQ_BENCH_FULL=1 the full one. Both corpora are
// removed at the end.
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"
#include "VEQTandrel/server/MessageRouter.h"
#include "VEQTandrel/server/VEQServer.h"

#include "BenchRatio.h"
#include "CorpusGenerators.h"
#include "server/ServerFixtures.h"
#include "support/TestPhone.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace veq;

namespace fs = std::filesystem;
using namespace veqtest;

namespace {

std::shared_ptr<ZstdHelper::Decompressor> libzstdTier() {
    ZstdHelper::Config config;
    config.zstdToolPaths = {"/usr/bin/zstd"};
    return std::make_shared<ZstdHelper::Decompressor>(config);
}

// What the router asks of every adapter for one session.list.
std::size_t directList(const std::vector<std::shared_ptr<AgentAdapter>>& adapters, std::int64_t limit) {
    std::size_t listed = 0;
    for (const auto& adapter : adapters)
        if (adapter->probe().health == AdapterHealth::online) listed += adapter->listSessions(limit).size();
    return listed;
}

// What the router asks for one session.get: each adapter in turn is probed and its newest sessions
// searched until the one holding the session, which then reads the events.
std::size_t directGet(const std::vector<std::shared_ptr<AgentAdapter>>& adapters, const std::string& sessionId,
                      std::int64_t since, std::int64_t limit) {
    for (const auto& adapter : adapters) {
        if (adapter->probe().health != AdapterHealth::online) continue;
        const auto listed = adapter->listSessions(MessageRouter::kSessionLookupLimit);
        for (const auto& summary : listed)
            if (summary.sessionId == sessionId) return adapter->readEvents(sessionId, since, limit).size();
    }
    return 0;
}

std::size_t arrayLength(const boost::json::object& reply, const char* member) {
    if (const auto* data = reply.if_contains("data"); data && data->is_object())
        if (const auto* items = data->as_object().if_contains(member); items && items->is_array())
            return items->as_array().size();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // VEQ_BENCH_LOG=1 keeps the server log on standard error.
    if (!std::getenv("VEQ_BENCH_LOG")) VEQDebug::setSinkForTesting([](std::string_view) {});
    std::vector<char*> args;
    const bool full = benchcorpus::takeFullFlag(argc, argv, args);

    std::printf("generating %s Claude corpus and the harness archive...\n", full ? "full" : "small");
    const auto generated =
        benchcorpus::claude::generate(full ? benchcorpus::claude::kFull : benchcorpus::claude::kSmall);
    const auto& claudeCorpus = *generated;
    auto archive = benchcorpus::krh::generate();

    auto claude = std::make_shared<ClaudeCodeAdapter>(claudeCorpus.root);
    auto krh = std::make_shared<KRBotAdapter>(archive->root, libzstdTier());
    const std::vector<std::shared_ptr<AgentAdapter>> adapters{krh, claude};

    VEQKeyStore keyStore(claudeCorpus.dir / "keys", std::make_shared<platform::InMemoryCredentialStore>());
    auto router = std::make_shared<MessageRouter>("MAC-BENCH", "Bench Mac", "0.1.0", adapters, keyStore,
                                                  std::vector<fs::path>{}, nullptr);
    PairedPhones paired;
    VEQServer server(
        0, std::uint16_t{0}, [&](const std::string& id) { return paired.lookup(id); },
        [&](const VEQRequest& request, VEQConnection& conn) { return router->handle(request, &conn); }, keyStore);
    if (!server.start().ok()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    TestPhone phone("BENCH-ROUND-TRIP");
    paired.add(phone.deviceId(), phone.signingPublicKey());
    // Large answers from a cold adapter may take a while.
    phone.timeout = std::chrono::seconds(120);
    if (!phone.connectTcp(server.boundPort()) || !phone.handshake(keyStore.signingPublicKeyData().value())) {
        std::fprintf(stderr, "phone did not connect\n");
        return 1;
    }

    const auto newest = claude->listSessions(1);
    if (newest.empty()) {
        std::fprintf(stderr, "no Claude session\n");
        return 1;
    }
    const auto sessionId = newest.front().sessionId;
    const auto eventCount = newest.front().eventCount;
    const auto since = std::max<std::int64_t>(0, eventCount - 200);
    std::printf("corpus: Claude %zu MB, harness %.0f MB plain; newest Claude session %s with %lld events\n",
                static_cast<std::size_t>(claudeCorpus.bytes >> 20), static_cast<double>(archive->plainBytes) / 1e6,
                sessionId.c_str(), static_cast<long long>(eventCount));

    std::int64_t requestId = 0;
    const auto list = [&](std::int64_t limit) {
        const auto reply = phone.call(++requestId, "session.list", {{"limit", limit}});
        return reply ? arrayLength(*reply, "sessions") : 0;
    };
    const auto get = [&] {
        const auto reply =
            phone.call(++requestId, "session.get", {{"session_id", sessionId}, {"since_seq", since}, {"limit", 200}});
        return reply ? arrayLength(*reply, "events") : 0;
    };
    const auto expectedEvents = static_cast<std::size_t>(std::min<std::int64_t>(200, eventCount - since));
    // Check once that both paths do the real work and agree.
    if (list(50) != 50 || list(200) != 200 || get() != expectedEvents ||
        directGet(adapters, sessionId, since, 200) != expectedEvents) {
        std::fprintf(stderr, "unexpected results\n");
        return 1;
    }

    benchratio::registerTimed("server session.list 50", [&] { return list(50); });
    benchratio::registerTimed("direct list 50", [&] { return directList(adapters, 50); });
    benchratio::registerTimed("server session.list 200", [&] { return list(200); });
    benchratio::registerTimed("direct list 200", [&] { return directList(adapters, 200); });
    benchratio::registerTimed("server session.get N-200", get);
    benchratio::registerTimed("direct get N-200", [&] { return directGet(adapters, sessionId, since, 200); });

    // Ratios are direct time / round-trip time: 1.0 means the server adds nothing.
    benchratio::runAndReport(
        static_cast<int>(args.size()), args.data(),
        {{"session.list(50) round trip vs direct adapter calls", "server session.list 50", "direct list 50"},
         {"session.list(200) round trip vs direct adapter calls", "server session.list 200", "direct list 200"},
         {"session.get(N-200, 200) round trip vs direct adapter calls", "server session.get N-200",
          "direct get N-200"}});

    phone.channel().close();
    server.stop();
    return 0; // the corpus and the archive remove themselves
}
