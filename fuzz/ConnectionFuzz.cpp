// Arbitrary bytes into one connection through a fake transport, before and after the handshake.
// The first input byte picks the phase and how the rest is cut into receives; after the handshake,
// each line of the rest is sent raw, sealed as a request, or wrapped as a plaintext step.

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"
#include "VEQTandrel/server/MessageRouter.h"
#include "VEQTandrel/server/VEQConnection.h"

#include "tests/server/ServerFixtures.h"
#include "tests/support/TestPhone.h"
#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <filesystem>

using namespace veq;

namespace {

// Members are built in declaration order, so the folder exists before the key store is given its
// path, and it is destroyed after the store and the router that refers to it.
struct World {
    World()
        : keyStore(dir.path(), std::make_shared<platform::InMemoryCredentialStore>()),
          phoneKey(veqtest::PhoneKey::generate()) {
        auto adapter = std::make_shared<veqtest::FakeAdapter>("claude-code", AdapterHealth::online);
        adapter->addSession("S", 1, 2);
        adapter->events.push_back({"S", 1, 1, "message", {}});
        router =
            std::make_shared<MessageRouter>("MAC", "Mac", "0.1.0", std::vector<std::shared_ptr<AgentAdapter>>{adapter},
                                            keyStore, std::vector<std::filesystem::path>{}, nullptr);
        paired.add("PHONE", phoneKey.publicX963());
    }
    veqtest::ScratchDir dir;
    VEQKeyStore keyStore;
    veqtest::PhoneKey phoneKey;
    veqtest::PairedPhones paired;
    std::shared_ptr<MessageRouter> router;
};

// Built on the first non-empty input and then shared by every later one, so the phone key is
// generated and paired only once. Whatever an input changes in the router or key store is still
// there for the next.
World& world() {
    static World w;
    return w;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    VEQDebug::setSinkForTesting([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& w = world();
    const std::uint8_t mode = data[0];
    veq::ByteView rest(data + 1, size - 1);
    // Bit 0 picks the transport here and the matching receive call in deliver, so the two must
    // test the same bit.
    auto transport =
        std::make_shared<veqtest::FakeTransport>(mode & 1 ? VEQTransportKind::webSocket : VEQTransportKind::tcp);
    VEQConnection::Hooks hooks;
    hooks.pairRouter = w.router;
    auto made = VEQConnection::make(
        transport, [&](const std::string& id) { return w.paired.lookup(id); },
        [&](const VEQRequest& request, VEQConnection& conn) { return w.router->handle(request, &conn); }, w.keyStore,
        std::move(hooks));
    if (!made) std::abort();
    auto connection = std::move(made).value();
    connection->start();

    const auto deliver = [&](veq::ByteView bytes) {
        if (mode & 1)
            connection->receiveMessage(bytes);
        else
            connection->receiveBytes(bytes);
    };

    // Bit 1 picks the phase, and here the upper six bits give a cut of 1 to 64 bytes. Mode 13
    // means webSocket, no handshake and cuts of 13 >> 2 plus 1, so 10 bytes arrive as 4, 4 and 2.
    if (!(mode & 2)) {
        // Before the handshake: the raw bytes, cut into receives of a size the mode picks.
        const std::size_t chunk = 1 + (mode >> 2);
        for (std::size_t at = 0; at < rest.size() && !connection->isClosed(); at += chunk)
            deliver(rest.subspan(at, std::min(chunk, rest.size() - at)));
        return 0;
    }

    veqtest::PhoneHandshake phone("PHONE", w.phoneKey);
    // The id and key match the pairing made in World, so this handshake has to succeed whatever
    // the input holds, and a failure aborts. The ack is read back as the first frame sent, and the
    // phone accepts it before making its auth line.
    deliver(veq::bytesOf(phone.helloLine()));
    auto ack = VEQJson::parseObject(veq::textOf(transport->sentFrames().at(0).payload));
    if (!ack || !phone.acceptHelloAck(*ack, std::nullopt)) std::abort();
    deliver(veq::bytesOf(phone.authLine()));
    if (!connection->isAuthenticated()) std::abort();

    std::size_t start = 0;
    while (start < rest.size() && !connection->isClosed()) {
        std::size_t end = start;
        while (end < rest.size() && rest[end] != '\n')
            ++end;
        auto line = rest.subspan(start, end - start);
        // Steps over the line feed. After a last line without one, start ends up one past the
        // size, which the loop condition handles.
        start = end + 1;
        if (line.empty()) continue;
        const auto body = line.subspan(1);
        // The line's first byte is used up as the choice: 'c' (99) sends raw, 'a' (97) sealed, 'b'
        // (98) plaintext. The body may be empty.
        switch (line[0] % 3) {
        case 0: {
            std::string raw(veq::textOf(body));
            // Splitting removed the line feed, so it is put back to end the raw line.
            raw.push_back('\n');
            deliver(veq::bytesOf(raw));
            break;
        }
        case 1: deliver(veq::bytesOf(veqtest::frameLine(3, phone.session().seal(body)))); break;
        default: deliver(veq::bytesOf(veqtest::frameLine(1, body))); break;
        }
    }
    return 0;
}
