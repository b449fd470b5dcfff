// Stores and fetches secrets through the Secret Service on the session D-Bus, giving up where the
// user would have to be prompted. read and add both enter State::run, which takes the mutex, makes
// one BoundedCall and passes it to doRead or doAdd. Both of these call find, which connects if
// needed and looks items up by attributes; doAdd goes on to createItem only when nothing matched.
// The steps are asynchronous GLib calls awaited one after another, and problems come back as an
// Outcome with a status and a reason. The connection is kept between operations and dropped after
// a failed one.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "VEQTandrel/platform/SecretServiceCredentialStore.h"

#include "VEQTandrel/platform/GLibBoundedCall.h"
#include "VEQTandrel/platform/GLibHandles.h"

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace veq {

namespace platform {

using glib::BoundedCall;
using Status = CredentialStore::Status;
using Outcome = CredentialStore::Outcome;

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kSchemaName = "com.veq.tandrel.SigningKey";
constexpr const char* kItemLabel = "VEQ Tandrel signing key";
constexpr std::size_t kMaxReasonChars = 120;

// Items are found by service and account alone, so one stored by another tool under the same two
// attributes is found too.
const SecretSchema* schema() {
    // Built once, on first use, and kept for the life of the process, so the returned pointer
    // stays valid throughout an asynchronous search. Zero-initialising s leaves the entry after
    // "account" with a null name, which is what ends libsecret's attribute list.
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = kSchemaName;
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

Outcome unavailable(std::string reason) { return {Status::unavailable, {}, std::move(reason)}; }
Outcome failed(std::string reason) { return {Status::failed, {}, std::move(reason)}; }

// Bounds text that comes from a GLib error message, which may be of any length: a reason of 300
// bytes keeps its first 120. The fixed reasons are short and do not pass through here.
std::string shorten(std::string text) {
    if (text.size() > kMaxReasonChars) text.resize(kMaxReasonChars);
    return text;
}

// Whether a session bus is there to connect to. Without an address GLib would try "autolaunch:",
// which spawns a bus of its own; that is refused too.
bool sessionBusConfigured() {
    // A non-empty address decides the answer alone; the runtime directory is consulted only when
    // the variable is unset or empty.
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env)
        return !std::string_view(env).starts_with("autolaunch:");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    // With XDG_RUNTIME_DIR set to /run/user/1000, the path tested is /run/user/1000/bus. Anything
    // there other than a socket counts as no bus.
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Outcome classify(const BoundedCall& call, const GError* error) {
    // Tested first, because a call cut short can surface as any of several errors, cancellation
    // among them, and the caller should see one reason for all. g_error_matches accepts a null
    // error, but the code after this test dereferences it, so an error must be set unless the call
    // timed out.
    if (call.timedOut() || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT))
        return failed("Secret Service timed out");
    if (error->domain == G_DBUS_ERROR) {
        // These codes mean that nobody owns the name or that the bus could not start the service,
        // so the result is unavailable rather than failed. Other D-Bus errors leave the switch and
        // end in the general message below.
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY: return unavailable("no Secret Service on the session bus");
        default: break;
        }
    }
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return failed("keyring locked");
    return failed(shorten(std::string("Secret Service: ") + error->message));
}

// Keeps the two lookup texts alive together with the hash table that libsecret reads them from. An
// instance must outlive the search it is passed to.
struct Attributes {
    Attributes(std::string_view service, std::string_view account)
        : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        // The table was made without destroy functions, so it neither copies nor frees these
        // pointers. The keys are literals and the values belong to the strings below, which are
        // initialised before this body runs and must not be modified afterwards.
        g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
        g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
    }
    // A copied table would still point into the strings of the original.
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table() const { return table_.get(); }

    std::string service_;
    std::string account_;

private:
    glib::HashTable table_; // points into the two texts above
};

using SecretValueRef = Owned<SecretValue, secret_value_unref>;

} // namespace

struct SecretServiceCredentialStore::State {
    // Bounds the clean-up run at destruction; each iteration handles what is ready, never waits.
    static constexpr int kCleanUpIterations = 1000;

    // Held by run for a whole operation, since the context, the bus and the service proxy are
    // shared by all callers. A second thread therefore waits for the first one's operation to
    // finish before its own BoundedCall is made.
    std::mutex mutex;
    std::chrono::milliseconds timeout;
    glib::MainContext context{g_main_context_new()};
    // Shared with the rest of the process, so released but never closed here.
    glib::Object<GDBusConnection> bus;
    glib::Object<SecretService> service; // made on `bus`, so released first

    ~State() {
        // Must come before the loop: only releasing the proxy queues the work that the loop then
        // runs, and the context has to be alive for it.
        dropConnection();
        // Releasing the proxy queues its clean-up (signal subscriptions and their data) on this
        // context; run it, or it is leaked with the context.
        g_main_context_push_thread_default(context.get());
        for (int i = 0; i < kCleanUpIterations && g_main_context_pending(context.get()); ++i)
            g_main_context_iteration(context.get(), FALSE);
        g_main_context_pop_thread_default(context.get());
    }

    void dropConnection() {
        // The proxy goes before the connection it was made on. Calling this with nothing connected
        // does no harm, as both handles are then already empty.
        service.reset();
        bus.reset();
    }

    // A connection and a service proxy that later calls reuse; any failure drops both, so the next
    // call starts afresh.
    std::optional<Outcome> connect(BoundedCall& call);
    std::optional<Outcome> checkServicePresent(BoundedCall& call);
    // The items with these attributes: the first one that can be read, and whether locked ones exist.
    struct Found {
        // Empty when no readable item matched; doRead relies on that to tell a hit from a miss.
        std::string unlockedPath;
        bool anyLocked = false;
    };
    Outcome find(BoundedCall& call, const Attributes& attributes, Found& found);
    Outcome doRead(BoundedCall& call, std::string_view service, std::string_view account);
    Outcome doAdd(BoundedCall& call, std::string_view service, std::string_view account,
                  const std::vector<std::uint8_t>& value);
    Outcome createItem(BoundedCall& call, const char* collection, const Attributes& attributes,
                       const std::vector<std::uint8_t>& value);

    // Common frame for read and add. The single BoundedCall is shared by all the steps inside
    // body, so connecting, searching and fetching are not each given a limit of their own.
    template <class Body> Outcome run(Body body) {
        std::lock_guard lock(mutex);
        BoundedCall call(context.get(), timeout);
        Outcome outcome = body(call);
        // notFound is a normal answer and keeps the connection for the next call. An abandoned
        // call drops it whatever the status, so that no later operation reuses a proxy with a call
        // still outstanding.
        if (outcome.status == Status::unavailable || outcome.status == Status::failed || call.abandoned())
            dropConnection();
        return outcome;
    }
};

std::optional<Outcome> SecretServiceCredentialStore::State::connect(BoundedCall& call) {
    // A set service implies a set bus, because the service is assigned last, after every other
    // step has succeeded. That makes this one test enough to reuse both.
    if (service) return std::nullopt;
    dropConnection();
    if (!sessionBusConfigured()) return unavailable("no session bus");
    // The process-wide session bus connection: libsecret's proxy insists on finding it itself.
    auto connected = call.await([&](GAsyncReadyCallback done, gpointer data) {
        g_bus_get(G_BUS_TYPE_SESSION, call.cancellable(), done, data);
    });
    // An empty result from await is reported as a time-out throughout; a finish function is called
    // only when there is a result to finish.
    if (!connected) return failed("Secret Service timed out");
    glib::ErrorOut error;
    bus.reset(g_bus_get_finish(connected.get(), error.out()));
    if (!bus) {
        // The finish call can fail because the time limit cancelled it, which says nothing about
        // whether a bus exists. Only a failure without a time-out becomes unavailable.
        if (call.timedOut()) return failed("Secret Service timed out");
        return unavailable("no session bus");
    }
    // The default would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // Asked before the proxy is made, so that a missing service is reported as unavailable. A
    // value returned here ends connect with the bus set but no service; run then drops the bus
    // because of the status.
    if (auto absent = checkServicePresent(call)) return absent;

    // Neither properties nor signals: nothing here reads them, and signals would pile up in the
    // private main context between calls.
    const auto proxyFlags =
        GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);
    auto made = call.await([&](GAsyncReadyCallback done, gpointer data) {
        g_async_initable_new_async(SECRET_TYPE_SERVICE, G_PRIORITY_DEFAULT, call.cancellable(), done, data, "g-flags",
                                   proxyFlags, "g-name", kBusName, "g-bus-type", G_BUS_TYPE_SESSION, "g-object-path",
                                   kServicePath, "g-interface-name", "org.freedesktop.Secret.Service", "flags",
                                   SECRET_SERVICE_NONE, nullptr);
    });
    if (!made) return failed("Secret Service timed out");
    // The finish function has to be called on the initable object that started the operation,
    // which is fetched from the result as a new reference and released by this handle.
    glib::Object<GObject> source(g_async_result_get_source_object(made.get()));
    GObject* object = g_async_initable_new_finish(G_ASYNC_INITABLE(source.get()), made.get(), error.out());
    if (!object) return classify(call, error.get());
    // The handle takes over the reference that the finish call returned.
    service.reset(SECRET_SERVICE(object));
    return std::nullopt;
}

// Returns nothing when the service is running or can be started, otherwise the Outcome to report.
// Two questions go to the bus itself: who owns the name now, and which names it could activate.
std::optional<Outcome> SecretServiceCredentialStore::State::checkServicePresent(BoundedCall& call) {
    auto ask = [&](const char* method, GVariant* args, const char* replyType) -> glib::Variant {
        auto result = call.await([&](GAsyncReadyCallback done, gpointer data) {
            g_dbus_connection_call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   method, args, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, call.remainingMs(),
                                   call.cancellable(), done, data);
        });
        if (!result) return nullptr;
        // The error's details are dropped: the callers of ask only need to know whether a reply
        // came, and they consult call.timedOut() to choose the reason.
        glib::ErrorOut ignored;
        return glib::Variant(g_dbus_connection_call_finish(bus.get(), result.get(), ignored.out()));
    };
    // A bus that cannot say whether the service is there might well have it: not "no service".
    auto owned = ask("NameHasOwner", g_variant_new("(s)", kBusName), "(b)");
    if (!owned) return call.timedOut() ? failed("Secret Service timed out") : failed("session bus not answering");
    gboolean hasOwner = FALSE;
    g_variant_get(owned.get(), "(b)", &hasOwner);
    if (hasOwner) return std::nullopt;
    // Not running yet, but the bus may start it on the first call.
    auto activatable = ask("ListActivatableNames", nullptr, "(as)");
    if (!activatable) return call.timedOut() ? failed("Secret Service timed out") : failed("session bus not answering");
    GVariantIter* iter = nullptr;
    g_variant_get(activatable.get(), "(as)", &iter);
    // The "as" format allocates a new iterator, which this handle frees on every return below.
    const glib::VariantIter names(iter);
    const gchar* name = nullptr;
    bool found = false;
    // "&s" lends a pointer into activatable instead of copying, so name needs no freeing. The loop
    // runs through the whole list even after a match.
    while (g_variant_iter_next(names.get(), "&s", &name))
        if (g_strcmp0(name, kBusName) == 0) found = true;
    if (!found) return unavailable("no Secret Service on the session bus");
    return std::nullopt;
}

// Connects if needed, then searches. Status ok means only that the search worked, not that
// anything matched: callers must look at found, which stays empty when there is no such item.
Outcome SecretServiceCredentialStore::State::find(BoundedCall& call, const Attributes& attributes, Found& found) {
    if (auto problem = connect(call)) return *problem;
    auto searched = call.await([&](GAsyncReadyCallback done, gpointer data) {
        secret_service_search_for_dbus_paths(service.get(), schema(), attributes.table(), call.cancellable(), done,
                                             data);
    });
    if (!searched) return failed("Secret Service timed out");
    gchar** unlockedPaths = nullptr;
    gchar** lockedPaths = nullptr;
    glib::ErrorOut error;
    const bool searchedOk = secret_service_search_for_dbus_paths_finish(service.get(), searched.get(), &unlockedPaths,
                                                                        &lockedPaths, error.out());
    // Both arrays are handed to owners before success is checked, so they are released on the
    // error path too.
    const glib::Strv unlocked(unlockedPaths);
    const glib::Strv locked(lockedPaths);
    if (!searchedOk) return classify(call, error.get());
    // With several readable matches the first one in the service's reply is used. The path is
    // copied because the array is freed when this function returns.
    if (unlocked && unlocked.get()[0]) found.unlockedPath = unlocked.get()[0];
    found.anyLocked = locked && locked.get()[0];
    return {Status::ok, {}, {}};
}

Outcome SecretServiceCredentialStore::State::doRead(BoundedCall& call, std::string_view serviceName,
                                                    std::string_view account) {
    const Attributes attributes(serviceName, account);
    Found found;
    // The early return also guards the code below: past it, connect has succeeded and service is
    // set.
    if (auto outcome = find(call, attributes, found); outcome.status != Status::ok) return outcome;
    // A locked item is there but out of reach: reading on would need an unlock prompt.
    if (found.unlockedPath.empty())
        return found.anyLocked ? failed("keyring locked") : Outcome{Status::notFound, {}, {}};

    auto fetched = call.await([&](GAsyncReadyCallback done, gpointer data) {
        secret_service_get_secret_for_dbus_path(service.get(), found.unlockedPath.c_str(), call.cancellable(), done,
                                                data);
    });
    if (!fetched) return failed("Secret Service timed out");
    glib::ErrorOut error;
    const SecretValueRef value(
        secret_service_get_secret_for_dbus_path_finish(service.get(), fetched.get(), error.out()));
    // No value and no error together are taken to mean that the item was locked, for instance
    // between the search and this request. classify is called only with an error set.
    if (!value) return error.get() ? classify(call, error.get()) : failed("keyring locked");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Copied by length rather than as a C string, since a key may contain zero bytes. The copy is
    // needed because bytes belongs to value, which is released on return.
    return {Status::ok, std::vector<std::uint8_t>(bytes, bytes + length), {}};
}

Outcome SecretServiceCredentialStore::State::doAdd(BoundedCall& call, std::string_view serviceName,
                                                   std::string_view account, const std::vector<std::uint8_t>& value) {
    const Attributes attributes(serviceName, account);
    Found found;
    if (auto outcome = find(call, attributes, found); outcome.status != Status::ok) return outcome;
    // A locked match counts as existing as well: its content cannot be read, but adding beside it
    // would leave two items under the same service and account.
    if (!found.unlockedPath.empty() || found.anyLocked) return failed("item exists");

    auto aliased = call.await([&](GAsyncReadyCallback done, gpointer data) {
        secret_service_read_alias_dbus_path(service.get(), "default", call.cancellable(), done, data);
    });
    if (!aliased) return failed("Secret Service timed out");
    glib::ErrorOut error;
    // The alias "default" resolves to the object path of the user's default collection, for which
    // createItem makes the new entry.
    const glib::Chars collection(secret_service_read_alias_dbus_path_finish(service.get(), aliased.get(), error.out()));
    if (!collection) return error.get() ? classify(call, error.get()) : failed("no default keyring");
    return createItem(call, collection.get(), attributes, value);
}

Outcome SecretServiceCredentialStore::State::createItem(BoundedCall& call, const char* collection,
                                                        const Attributes& attributes,
                                                        const std::vector<std::uint8_t>& value) {
    // D-Bus has no null object path, so "/" stands for "none": here, an alias that points to no
    // collection.
    if (g_strcmp0(collection, "/") == 0) return failed("no default keyring");
    // The session holds the parameters by which the secret is encoded for transfer, so it has to
    // exist before secret_service_encode_dbus_secret is called below.
    auto session = call.await([&](GAsyncReadyCallback done, gpointer data) {
        secret_service_ensure_session(service.get(), call.cancellable(), done, data);
    });
    if (!session) return failed("Secret Service timed out");
    glib::ErrorOut error;
    if (!secret_service_ensure_session_finish(service.get(), session.get(), error.out()))
        return classify(call, error.get());
    // The length is passed explicitly, so zero bytes within the value are kept.
    const SecretValueRef secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                                 static_cast<gssize>(value.size()), "application/octet-stream"));
    // Floating when made: sunk here, so it is released on every path.
    const glib::Variant encoded(g_variant_ref_sink(secret_service_encode_dbus_secret(service.get(), secret.get())));
    if (!encoded) return failed("Secret Service: cannot encode secret");

    GVariantBuilder itemAttributes;
    g_variant_builder_init(&itemAttributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&itemAttributes, "{ss}", "service", attributes.service_.c_str());
    g_variant_builder_add(&itemAttributes, "{ss}", "account", attributes.account_.c_str());
    // Written out by hand because the item is not created through libsecret, which would add the
    // schema name itself. Lookups do not depend on it, as schema() switches name matching off.
    g_variant_builder_add(&itemAttributes, "{ss}", "xdg:schema", kSchemaName);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(kItemLabel));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&itemAttributes));
    // Never replace: the existing item would be somebody's identity.
    GVariant* args =
        g_variant_new("(a{sv}@(oayays)b)", &properties, encoded.get(), FALSE); // floating: the call takes it

    // Called directly rather than through libsecret, which would show the prompt that a locked
    // collection asks for.
    auto created = call.await([&](GAsyncReadyCallback done, gpointer data) {
        // The reply type "(oo)" is the new item's path and a prompt's path. The FALSE at the end
        // of args asks the service not to replace an item with the same attributes.
        g_dbus_connection_call(bus.get(), kBusName, collection, "org.freedesktop.Secret.Collection", "CreateItem", args,
                               G_VARIANT_TYPE("(oo)"), G_DBUS_CALL_FLAGS_NONE, call.remainingMs(), call.cancellable(),
                               done, data);
    });
    if (!created) return failed("Secret Service timed out");
    glib::Variant reply(g_dbus_connection_call_finish(bus.get(), created.get(), error.out()));
    if (!reply) {
        // A locked collection is reported under the Secret Service's own error name, not as a
        // SECRET_ERROR, so classify would not recognise it and the name is compared here.
        if (g_dbus_error_is_remote_error(error.get())) {
            const glib::Chars name(g_dbus_error_get_remote_error(error.get()));
            if (g_strcmp0(name.get(), "org.freedesktop.Secret.Error.IsLocked") == 0) return failed("keyring locked");
        }
        return classify(call, error.get());
    }
    const gchar* item = nullptr;
    const gchar* prompt = nullptr;
    // Both paths are borrowed from reply, which must stay alive while they are used.
    g_variant_get(reply.get(), "(&o&o)", &item, &prompt);
    // "/" means that no prompt is needed and the item has been created. Any other path names a
    // prompt object that waits for the user. The dismissal is sent without a callback, so its
    // result is not waited for.
    if (g_strcmp0(prompt, "/") != 0) {
        // The service wants to ask the user first; withdraw the prompt instead of showing it.
        g_dbus_connection_call(bus.get(), kBusName, prompt, "org.freedesktop.Secret.Prompt", "Dismiss", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, call.remainingMs(), nullptr, nullptr, nullptr);
        return failed("keyring would prompt");
    }
    return {Status::ok, {}, {}};
}

SecretServiceCredentialStore::SecretServiceCredentialStore(std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>()) {
    // Set before any operation can run, since run passes it to each BoundedCall and the field has
    // no default.
    state_->timeout = timeout;
}

// Defined here, where State is complete, as destroying a unique_ptr requires.
SecretServiceCredentialStore::~SecretServiceCredentialStore() = default;

Outcome SecretServiceCredentialStore::read(std::string_view service, std::string_view account) {
    // The lambda runs before run returns, so capturing the string views by reference is enough.
    // The same holds for value in add.
    return state_->run([&](BoundedCall& call) { return state_->doRead(call, service, account); });
}

Outcome SecretServiceCredentialStore::add(std::string_view service, std::string_view account,
                                          const std::vector<std::uint8_t>& value) {
    return state_->run([&](BoundedCall& call) { return state_->doAdd(call, service, account, value); });
}

} // namespace platform

} // namespace veq
