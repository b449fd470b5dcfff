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
#include <utility>
#include <vector>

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

// A formatted line to the sink, else to standard error.
void deliver(std::string line) {
    if (const SinkInUse sink; const auto* call = sink.get()) {
        (*call)(line);
        return;
    }
    line.push_back('\n');
    writeToStderr(line);
}

// The lines waiting while a LinesHeld lives. Lines also wait while the waiting ones are being
// written after the last LinesHeld ended, so that none overtakes them.
std::mutex gHeldMutex;
std::condition_variable gLanded; // a line was written, or the waiting ones were
std::size_t gHolders = 0;        // guarded by gHeldMutex, as is everything below
std::size_t gOnTheirWay = 0;     // lines being written now, outside the lock
bool gWritingHeld = false;       // a thread is writing the waiting lines
std::vector<std::string> gHeld;  // formatted lines, in the order they came
std::size_t gHeldBytes = 0;      // their sizes together
std::size_t gNotKept = 0;        // lines that came once the bounds were reached

// How long a new LinesHeld waits for the lines already on their way, so that none of them lands
// after what its holder writes next; a log that takes no lines (a pipe nobody reads) cannot stop it.
constexpr std::chrono::seconds kLandingWait{1};
// Batches of waiting lines the last holder writes at most, so that a flood of lines faster than the
// log's destination takes them cannot keep it writing for ever.
constexpr std::size_t kMaxHeldBatches = 8;

// Keeps the line among the waiting ones as far as the bounds allow, else only counts it.
void hold(std::string line) {
    // Once one line is not kept none after it is either, so the waiting lines are the first ones.
    if (gNotKept == 0 && gHeld.size() < kMaxHeldLines && gHeldBytes + line.size() <= kMaxHeldBytes) {
        gHeldBytes += line.size();
        gHeld.push_back(std::move(line));
    } else {
        ++gNotKept;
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
    {
        std::lock_guard lock(gHeldMutex);
        if (gHolders > 0 || gWritingHeld) {
            hold(std::move(line));
            return;
        }
        ++gOnTheirWay;
    }
    deliver(std::move(line));
    {
        std::lock_guard lock(gHeldMutex);
        --gOnTheirWay;
    }
    gLanded.notify_all();
}

LinesHeld::LinesHeld() {
    std::unique_lock lock(gHeldMutex);
    ++gHolders;
    gLanded.wait_for(lock, kLandingWait, [] { return gOnTheirWay == 0 && !gWritingHeld; });
}

LinesHeld::~LinesHeld() {
    std::unique_lock lock(gHeldMutex);
    // Another holder still lives, or another thread is writing the waiting lines and will write these too.
    if (--gHolders > 0 || gWritingHeld) return;
    gWritingHeld = true;
    // Written outside the lock, a batch at a time: lines that come meanwhile wait for the next batch,
    // so that none overtakes these, and a new holder stops the writing until it ends. Lines that come
    // during the last batch allowed are written at once instead.
    for (std::size_t batch = 1; gWritingHeld && gHolders == 0 && (!gHeld.empty() || gNotKept > 0); ++batch) {
        auto lines = std::exchange(gHeld, {});
        gHeldBytes = 0;
        const auto notKept = std::exchange(gNotKept, 0);
        if (batch == kMaxHeldBatches) gWritingHeld = false;
        ++gOnTheirWay;
        lock.unlock();
        for (auto& line : lines)
            deliver(std::move(line));
        if (notKept > 0) deliver(formatLine("（等待期间另有 " + std::to_string(notKept) + " 条记录未写出）"));
        lock.lock();
        --gOnTheirWay;
    }
    gWritingHeld = false;
    lock.unlock();
    gLanded.notify_all();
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
