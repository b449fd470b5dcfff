/*
 * Bounds a run of asynchronous GLib calls with two timers on one private main context. The
 * constructor makes that context the thread's default and arms both timers; await then turns it
 * until the callback fills its slot or the second timer gives up. The timers talk to the waiting
 * loop only through the shared flags, and they keep running from one await to the next.
 */
#include "VEQTandrel/platform/GLibBoundedCall.h"

#include <algorithm>

namespace veq {

namespace platform::glib {

namespace {

// How long a cancelled call may take to report back before it is given up.
constexpr std::chrono::milliseconds kGracePeriod{500};

struct Slot {
    bool done = false;
    Object<GAsyncResult> result;
};

void onReady(GObject*, GAsyncResult* result, gpointer userData) {
    // The slot outlives an abandoned wait: the callback holds its own reference.
    std::unique_ptr<std::shared_ptr<Slot>> slot(static_cast<std::shared_ptr<Slot>*>(userData));
    (*slot)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
    (*slot)->done = true;
}

gboolean onDeadline(gpointer data) {
    auto* flags = static_cast<std::shared_ptr<BoundedCall::Flags>*>(data);
    (*flags)->timedOut = true;
    // This pointer is borrowed from cancellable_, so the timers must be gone before that member is
    // released; the destructor sees to it.
    g_cancellable_cancel((*flags)->cancellable);
    return G_SOURCE_REMOVE;
}

gboolean onGiveUp(gpointer data) {
    (*static_cast<std::shared_ptr<BoundedCall::Flags>*>(data))->abandoned = true;
    return G_SOURCE_REMOVE;
}

void deleteFlags(gpointer data) { delete static_cast<std::shared_ptr<BoundedCall::Flags>*>(data); }

AttachedSource attachTimer(GMainContext* context, std::chrono::milliseconds after, GSourceFunc fire,
                           const std::shared_ptr<BoundedCall::Flags>& flags) {
    // A negative delay becomes 0 and fires on an early turn of the context: a timeout of -20 ms
    // cancels at once and gives up after 480 ms.
    AttachedSource source(g_timeout_source_new(static_cast<guint>(std::max<long long>(after.count(), 0))));
    // Each source owns its own heap copy of the shared pointer, which GLib frees through
    // deleteFlags when the source is destroyed.
    g_source_set_callback(source.get(), fire, new std::shared_ptr<BoundedCall::Flags>(flags), deleteFlags);
    g_source_attach(source.get(), context);
    return source;
}

} // namespace

BoundedCall::BoundedCall(GMainContext* context, std::chrono::milliseconds timeout)
    : context_(context), cancellable_(g_cancellable_new()), flags_(std::make_shared<Flags>()),
      end_(std::chrono::steady_clock::now() + timeout) {
    flags_->cancellable = cancellable_.get();
    g_main_context_push_thread_default(context_);
    deadline_ = attachTimer(context_, timeout, onDeadline, flags_);
    giveUp_ = attachTimer(context_, timeout + kGracePeriod, onGiveUp, flags_);
}

BoundedCall::~BoundedCall() {
    deadline_.reset();
    giveUp_.reset();
    g_main_context_pop_thread_default(context_);
}

int BoundedCall::remainingMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    // A passed deadline gives 1, and 90 seconds left gives 60000.
    return static_cast<int>(std::clamp<long long>(left.count(), 1, 60'000));
}

Object<GAsyncResult> BoundedCall::await(const std::function<void(GAsyncReadyCallback, gpointer)>& start) {
    auto slot = std::make_shared<Slot>();
    start(onReady, new std::shared_ptr<Slot>(slot));
    // Once abandoned is set, later awaits still start their operation but return null without
    // waiting.
    while (!slot->done && !flags_->abandoned)
        g_main_context_iteration(context_, TRUE);
    return std::move(slot->result);
}

} // namespace platform::glib

} // namespace veq
