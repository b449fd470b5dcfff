// The Secret Service store without a usable keyring: no bus, a bus without the service, and a
// service that never answers. Runs outside keyring-sandbox on buses the tests start themselves.
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/SecretServiceCredentialStore.h"

#include "support/PrivateBus.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <future>
#include <thread>

namespace veq {

namespace {

using platform::CredentialStore;
using Status = CredentialStore::Status;
using namespace std::chrono_literals;
using veqtest::PrivateBus;

// Owns org.freedesktop.secrets on a bus and never answers SearchItems, like a keyring stuck
// behind an unanswered prompt.
class SilentSecretService {
public:
    // Returns only after run has registered the object and asked for the bus name, so a test can
    // call the service straight away. The wait also makes context_ and loop_, which the thread
    // sets, visible to the destructor. The address is captured by copy because the thread outlives
    // the argument.
    explicit SilentSecretService(const std::string& address) {
        std::promise<void> ready;
        thread_ = std::thread([this, address, &ready] { run(address, ready); });
        ready.get_future().get();
    }
    // The join matters as much as the quit: once the loop ends, run still answers the held calls
    // and releases its GLib objects, using members of this object until it returns.
    ~SilentSecretService() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

private:
    // The whole life of the service on its own thread: connect, register the object, take the
    // name, signal ready, serve until the loop is quit, then answer what was held and clean up.
    void run(const std::string& address, std::promise<void>& ready) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // GDBus delivers calls for an object to the context that was the thread default when the
        // object was registered. Without this push they would go to the global default context,
        // which nothing here runs.
        g_main_context_push_thread_default(context_);
        // A connection of its own, not the shared one from g_bus_get_sync, so the service appears
        // on the bus as a separate peer from the store under test.
        GDBusConnection* bus =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        // Only SearchItems is described, so GDBus itself answers other methods of this interface
        // with an error; silence is limited to the search.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.Secret.Service'><method name='SearchItems'>"
            "<arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/><arg type='ao' direction='out'/>"
            "</method></interface></node>",
            nullptr);
        // The handler keeps the invocation and sends nothing, so the caller gets neither a result
        // nor an error and has to run into its own time-out.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation,
               gpointer self) { static_cast<SilentSecretService*>(self)->pending_.push_back(invocation); },
            nullptr,
            nullptr,
            {}};
        // Registered before the name is requested, so nobody can find the name owned with no
        // object behind it.
        g_dbus_connection_register_object(bus, "/org/freedesktop/secrets", node->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        GVariant* owned =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        ready.set_value();
        g_main_loop_run(loop_);
        // Each invocation handed to the handler must be finished once; returning the error also
        // gives up the reference held in pending_.
        for (auto* invocation : pending_)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.veq.Test.Gone", "test over");
        // Replies are only queued until now; the flush writes them out before the connection is
        // released.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        g_object_unref(bus);
        g_main_context_pop_thread_default(context_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // Needs no lock: the handler fills it from the loop on thread_, and run empties it on the same
    // thread afterwards.
    std::vector<GDBusMethodInvocation*> pending_;
};

// Cuts off the usual ways to a real session bus. dir has to be declared first because the
// initialiser of runtime uses it.
struct UnreachableTest : ::testing::Test {
    veqtest::ScratchDir dir;
    // Nothing in the scratch runtime folder: GLib must not find the machine's own bus there.
    veqtest::ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "run").c_str()};
    // GLib needs an X11 display to autolaunch a bus, so clearing this makes the "autolaunch:"
    // address fail too.
    veqtest::ScopedEnv display{"DISPLAY", nullptr};
};

TEST_F(UnreachableTest, NoBusCountsAsRefusingAndTheKeyGoesToTheFile) {
    std::filesystem::create_directories(dir / "run");
    // A long time-out: the answer must come from finding no bus, not from waiting.
    auto credentials = std::make_shared<platform::SecretServiceCredentialStore>(60s);
    const std::string none = "unix:path=" + (dir / "nothing-listens-here").string();
    const struct {
        const char* name;
        const char* address;
    } cases[] = {{"no address", nullptr}, {"autolaunch", "autolaunch:"}, {"nothing listening", none.c_str()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veqtest::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.address);
        const auto read = credentials->read("s", "a");
        EXPECT_EQ(read.status, Status::unavailable);
        EXPECT_EQ(read.reason, "no session bus");
        // Adding has to report the same status as reading, since the key store may only use its
        // file when the keyring is truly out of reach.
        EXPECT_EQ(credentials->add("s", "a", {1}).status, Status::unavailable);
    }

    veqtest::LogCapture log;
    VEQKeyStore store(dir / "data", credentials);
    ASSERT_TRUE(store.signingPublicKeyData().ok());
    EXPECT_EQ(veqtest::filePermissions(dir / "data" / "signing.key"), 0600u);
    // Falling back to the file is not silent: it leaves two log lines.
    EXPECT_EQ(log.lines().size(), 2u);
}

// The bus works but nobody owns the service name. That is still unavailable rather than failed, so
// the key store writes its file here as well.
TEST_F(UnreachableTest, BusWithoutSecretServiceCountsAsRefusing) {
    PrivateBus bus(dir.path());
    veqtest::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    auto credentials = std::make_shared<platform::SecretServiceCredentialStore>(60s);
    const auto read = credentials->read("s", "a");
    EXPECT_EQ(read.status, Status::unavailable);
    EXPECT_EQ(read.reason, "no Secret Service on the session bus");

    VEQKeyStore store(dir / "data", credentials);
    ASSERT_TRUE(store.signingPublicKeyData().ok());
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "signing.key"));
}

// A silent service may already hold the key, so its time-out is failed, not unavailable. The key
// store then reports an error instead of creating a second identity in the file.
TEST_F(UnreachableTest, ServiceThatNeverAnswersTimesOutAndNoKeyIsMade) {
    PrivateBus bus(dir.path());
    veqtest::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    // Declared after bus, so it is destroyed first and can still send its closing replies over a
    // running bus.
    SilentSecretService silent(bus.address());
    auto credentials = std::make_shared<platform::SecretServiceCredentialStore>(200ms);
    // The second round shows that one time-out does not change the next answer, for example into
    // unavailable.
    for (int i = 0; i < 2; ++i) {
        const auto read = credentials->read("s", "a");
        EXPECT_EQ(read.status, Status::failed);
        EXPECT_EQ(read.reason, "Secret Service timed out");
    }
    VEQKeyStore store(dir / "data", credentials);
    EXPECT_EQ(store.signingPublicKeyData().error().description(),
              "CRYPTO_FAILED: KEY_STORAGE_UNAVAILABLE(Secret Service timed out)");
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "signing.key"));
}

} // namespace

} // namespace veq
