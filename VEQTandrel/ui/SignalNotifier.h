#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

class QSocketNotifier;

namespace veq {

namespace platform {
class SignalPipe;
}

// Hands the chosen Unix signals to the Qt event loop: the action runs on the main thread, between
// events, once per signal caught. While the object lives those signals no longer end the process.
class SignalNotifier final {
public:
    // Absent when the signals cannot be caught (another part of the process catches them already).
    static std::unique_ptr<SignalNotifier> create(std::initializer_list<int> numbers,
                                                  std::function<void(int signal)> action);
    ~SignalNotifier();
    SignalNotifier(const SignalNotifier&) = delete;
    SignalNotifier& operator=(const SignalNotifier&) = delete;

private:
    SignalNotifier(std::unique_ptr<platform::SignalPipe> pipe, std::function<void(int)> action);
    void deliver();

    std::unique_ptr<platform::SignalPipe> pipe_;
    std::function<void(int)> action_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace veq
