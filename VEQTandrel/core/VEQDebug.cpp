#include "VEQTandrel/core/VEQDebug.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace veq {

namespace VEQDebug {

std::atomic<bool> verbose{false};

namespace {

// A plain lock rather than std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's internal
// lock with relaxed ordering after a load, which leaves a replaced sink racing with a log line.
std::mutex gSinkMutex;
std::shared_ptr<const Sink> gSink; // guarded by gSinkMutex
std::condition_variable gSinkReleased;

// The sink for one line, held while the line is on its way to it. The copy is taken and dropped
// under the lock, so a replacement sees exactly how many lines still use the sink it replaced.
class SinkInUse {
public:
    SinkInUse() {
        std::lock_guard lock(gSinkMutex);
        sink_ = gSink;
    }
    ~SinkInUse() {
        if (!sink_) return;
        {
            std::lock_guard lock(gSinkMutex);
            sink_.reset();
        }
        gSinkReleased.notify_all();
    }
    SinkInUse(const SinkInUse&) = delete;
    SinkInUse& operator=(const SinkInUse&) = delete;

    const Sink* get() const { return sink_ && *sink_ ? sink_.get() : nullptr; }

private:
    std::shared_ptr<const Sink> sink_;
};

void writeToStderr(const std::string& line) {
    // A closed or broken standard error must not take the process down with SIGPIPE.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    // One write per line keeps lines from different threads whole; a short write is finished so a
    // line is not cut off, but a failure simply loses the line.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// A control character in a message (from a damaged file, a peer, a name) would break the line in
// two or drive the terminal the log goes to: it is written as \u00XX instead.
void appendShown(std::string& line, std::string_view message) {
    const auto escape = [&](unsigned code) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        line += "\\u00";
        line += kHex[code >> 4];
        line += kHex[code & 15];
    };
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto byte = static_cast<unsigned char>(message[i]);
        const auto following = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0u;
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
        } else if (byte == 0xC2 && following >= 0x80 && following <= 0x9F) { // C1, as UTF-8
            escape(following);
            ++i;
        } else {
            line.push_back(static_cast<char>(byte));
        }
    }
}

} // namespace

std::string formatLine(std::string_view message) {
    const auto now = std::chrono::system_clock::now();
    const auto since = now.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d] ", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    std::string line(stamp);
    line.reserve(line.size() + message.size());
    appendShown(line, message);
    return line;
}

void log(std::string_view message) {
    std::string line = formatLine(message);
    if (const SinkInUse sink; const auto* call = sink.get()) {
        (*call)(line);
        return;
    }
    line.push_back('\n');
    writeToStderr(line);
}

void detail(std::string_view message) {
    if (verbose.load(std::memory_order_relaxed)) log(message);
}

void setSinkForTesting(Sink sink) {
    auto replacement = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::unique_lock lock(gSinkMutex);
    gSink.swap(replacement);
    // Lines on their way to the replaced sink reach it first: what it refers to may go once this returns.
    gSinkReleased.wait(lock, [&] { return !replacement || replacement.use_count() == 1; });
}

} // namespace VEQDebug

} // namespace veq
