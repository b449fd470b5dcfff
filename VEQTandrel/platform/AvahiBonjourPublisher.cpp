#include "VEQTandrel/platform/AvahiBonjourPublisher.h"

#include "VEQTandrel/platform/AvahiHandles.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>

#include <mutex>

namespace veq {

namespace platform {
namespace {

// Renaming stops after this many conflicts in a row: a network that answers every name is broken.
constexpr int kMaxRenames = 32;

std::string describe(int error) {
    return std::string(avahi_strerror(error)) + " (avahi " + std::to_string(error) + ")";
}

} // namespace

struct AvahiBonjourPublisher::State {
    BonjourRegistration registration;
    Callbacks callbacks;
    // Given back in this order by stop(): the group while the loop is held, then the client, then
    // the loop.
    avahi::ThreadedPoll poll;
    avahi::Client client;
    avahi::EntryGroup group;
    std::atomic<bool> published{false};
    int renames = 0;
    mutable std::mutex nameMutex; // the name is read from other threads while Avahi's thread renames
    std::string name;

    void fail(const std::string& error) {
        published = false;
        if (callbacks.failed) callbacks.failed(error);
    }

    std::string currentName() const {
        std::lock_guard lock(nameMutex);
        return name;
    }

    // Moves to Avahi's alternative name; false once renaming should stop.
    bool rename() {
        if (++renames > kMaxRenames) return false;
        std::string from;
        std::string to;
        {
            std::lock_guard lock(nameMutex);
            const avahi::Text alternative(avahi_alternative_service_name(name.c_str()));
            if (!alternative) return false;
            from = name;
            name = alternative.get();
            to = name;
        }
        if (callbacks.renamed) callbacks.renamed(from, to);
        return true;
    }

    void registerService(AvahiClient* c) {
        if (!group) group.reset(avahi_entry_group_new(c, &State::onGroup, this));
        if (!group) return fail(describe(avahi_client_errno(c)));
        if (!avahi_entry_group_is_empty(group.get())) return;

        avahi::StringList txt;
        for (auto it = registration.txt.rbegin(); it != registration.txt.rend(); ++it)
            txt.reset(avahi_string_list_add(txt.release(), it->c_str()));
        int result = AVAHI_OK;
        while (true) {
            const auto current = currentName();
            result = avahi_entry_group_add_service_strlst(
                group.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), current.c_str(),
                registration.type.c_str(), registration.domain.empty() ? nullptr : registration.domain.c_str(), nullptr,
                registration.port, txt.get());
            // A service of this daemon already holds the name.
            if (result != AVAHI_ERR_COLLISION || !rename()) break;
        }
        if (result >= 0) result = avahi_entry_group_commit(group.get());
        if (result < 0) fail(describe(result));
    }

    static void onClient(AvahiClient* c, AvahiClientState clientState, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        switch (clientState) {
        case AVAHI_CLIENT_S_RUNNING: self->registerService(c); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being (re)negotiated; the service comes back once the client runs again.
            self->published = false;
            if (self->group) avahi_entry_group_reset(self->group.get());
            break;
        case AVAHI_CLIENT_FAILURE: self->fail(describe(avahi_client_errno(c))); break;
        case AVAHI_CLIENT_CONNECTING: break;
        }
    }

    static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState groupState, void* userdata) {
        // Also called inside avahi_entry_group_new(), before `group` holds `g`: only `g` is used here.
        auto* self = static_cast<State*>(userdata);
        switch (groupState) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->renames = 0;
            self->published = true;
            if (self->callbacks.published) self->callbacks.published(self->currentName());
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another host on the network holds the name.
            self->published = false;
            if (!self->rename()) return self->fail(describe(AVAHI_ERR_COLLISION));
            avahi_entry_group_reset(g);
            self->registerService(avahi_entry_group_get_client(g));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->fail(describe(avahi_client_errno(avahi_entry_group_get_client(g))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }
};

AvahiBonjourPublisher::AvahiBonjourPublisher(BonjourRegistration registration, Callbacks callbacks)
    : state_(std::make_unique<State>()) {
    state_->name = registration.name;
    state_->registration = std::move(registration);
    state_->callbacks = std::move(callbacks);
}

AvahiBonjourPublisher::~AvahiBonjourPublisher() { stop(); }

bool AvahiBonjourPublisher::start() {
    stop();
    auto& s = *state_;
    avahi::ThreadedPoll poll(avahi_threaded_poll_new());
    if (!poll) {
        s.fail(describe(AVAHI_ERR_NO_MEMORY));
        return false;
    }
    // No AVAHI_CLIENT_NO_FAIL: without a daemon this fails now instead of waiting for one.
    int error = AVAHI_OK;
    avahi::Client client(avahi_client_new(avahi_threaded_poll_get(poll.get()), static_cast<AvahiClientFlags>(0),
                                          &State::onClient, &s, &error));
    if (!client) {
        // A group the client's first callback made was freed along with the client.
        static_cast<void>(s.group.release());
        s.fail(describe(error));
        return false;
    }
    s.poll = std::move(poll);
    s.client = std::move(client);
    if (avahi_threaded_poll_start(s.poll.get()) < 0) {
        stop();
        s.fail(describe(AVAHI_ERR_FAILURE));
        return false;
    }
    return true;
}

void AvahiBonjourPublisher::stop() {
    auto& s = *state_;
    if (!s.poll) return;
    avahi_threaded_poll_lock(s.poll.get());
    s.group.reset(); // withdraws the service now
    s.published = false;
    avahi_threaded_poll_unlock(s.poll.get());
    avahi_threaded_poll_stop(s.poll.get());
    s.client.reset();
    s.poll.reset();
}

bool AvahiBonjourPublisher::isPublished() const { return state_->published; }

std::string AvahiBonjourPublisher::currentName() const { return state_->currentName(); }

} // namespace platform

} // namespace veq
