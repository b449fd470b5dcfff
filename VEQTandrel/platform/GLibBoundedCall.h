#pragma once

// Runs GLib asynchronous operations one after another on a private main context, all under one
// deadline. Private to VEQTandrel/platform.

#include "VEQTandrel/platform/GLibHandles.h"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>

namespace veq {

namespace platform::glib {

// One bounded operation. While it exists, `context` is the calling thread's default main context,
// so every asynchronous call started meanwhile reports back there. When the deadline passes, the
// shared cancellable is cancelled; a call that still has not reported back a short grace period
// later is abandoned (its late result is dropped safely).
class BoundedCall {
public:
    BoundedCall(GMainContext* context, std::chrono::milliseconds timeout);
    ~BoundedCall();
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }
    // Milliseconds left before the deadline, at least 1, for D-Bus calls that take a time-out.
    int remainingMs() const;
    bool timedOut() const { return flags_->timedOut; }
    bool abandoned() const { return flags_->abandoned; }

    // Starts an operation through `start(callback, userData)` and runs the context until it reports
    // back; null when it was abandoned.
    Object<GAsyncResult> await(const std::function<void(GAsyncReadyCallback, gpointer)>& start);

    struct Flags {
        bool timedOut = false;
        bool abandoned = false;
        GCancellable* cancellable = nullptr;
    };

private:
    GMainContext* context_;
    Object<GCancellable> cancellable_;
    std::shared_ptr<Flags> flags_;
    AttachedSource deadline_;
    AttachedSource giveUp_;
    std::chrono::steady_clock::time_point end_;
};

} // namespace platform::glib

} // namespace veq
