#pragma once

#include <atomic>
#include <thread>

namespace veq {

namespace platform {

// Debug builds check the thread rules the code states ("io thread only", "the main loop's thread");
// release builds leave the checks out.
#ifdef NDEBUG
inline constexpr bool kCheckThreadRules = false;
#else
inline constexpr bool kCheckThreadRules = true;
#endif

// The one thread a rule ties an object to: the thread that made it, unless bound to another later.
class ThreadAffinity {
public:
    ThreadAffinity() : owner_(std::this_thread::get_id()) {}

    // From now on the calling thread is the one (for an object made before its thread runs).
    void bindToCurrentThread() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    bool onOwnerThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::atomic<std::thread::id> owner_;
};

// Reports the broken rule on standard error and aborts: a call from the wrong thread is a bug that
// races silently otherwise.
[[noreturn]] void threadRuleBroken(const char* rule, const char* file, int line);

} // namespace platform

} // namespace veq

// Checks, in debug builds only, that `onRightThread` holds; `rule` says which rule it is.
#define VEQ_ASSERT_THREAD(onRightThread, rule)                                                                         \
    do {                                                                                                               \
        if constexpr (::veq::platform::kCheckThreadRules) {                                                            \
            if (!(onRightThread)) ::veq::platform::threadRuleBroken(rule, __FILE__, __LINE__);                         \
        }                                                                                                              \
    } while (false)
