// Runs inside tests/tools/private-avahi: a real avahi-daemon that sees only a private network namespace.
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/discovery/VEQBonjourPublisher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <set>

extern char** environ;

namespace veq {

namespace {

// Collects log lines and lets a test wait for one.
class LogWaiter {
public:
    // The sink keeps a pointer to this object, so the tests declare it before any publisher; it is
    // then destroyed after them and can still take lines logged during their shutdown.
    LogWaiter() {
        VEQDebug::setSinkForTesting([this](std::string_view line) {
            {
                std::lock_guard lock(mutex_);
                // Drops the first 15 characters and keeps shorter lines whole. The text is copied
                // because a string_view does not own what it points to.
                lines_.emplace_back(line.size() >= 15 ? line.substr(15) : line);
            }
            // Notified after the lock is released, so a woken waiter can take the mutex at once.
            changed_.notify_all();
        });
    }
    ~LogWaiter() { VEQDebug::setSinkForTesting({}); }

    // Lines logged before the call count too, since the predicate is checked before any waiting
    // and lines are never removed. The match is by substring, so a fragment also matches a longer
    // name that starts with it.
    bool waitFor(const std::string& fragment) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& line : lines_)
                if (line.find(fragment) != std::string::npos) return true;
            return false;
        });
    }
    // Returns a copy made under the lock, because the sink may append from another thread.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

struct Browsed {
    int port = 0;
    // A set, so the order in which the entries arrive does not affect comparisons.
    std::set<std::string> txt;
};

// avahi-browse writes "\DDD" for bytes that are not plain in a name.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The three digits are one byte in decimal: "\032" is a space, and "\233\149\191" rebuilds
        // the three UTF-8 bytes of 长. Skipping 3 here plus the loop's own step passes the whole
        // escape.
        if (text[i] == '\\' && i + 3 < text.size() + 0 && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3))));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            // A backslash before a non-digit stands for that character itself, so "\." becomes
            // ".".
            out.push_back(text[++i]);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Empty fields are kept so that field positions stay fixed: "a;;b" gives "a", "" and "b", and an
// empty line gives one empty field.
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + 1)
        fields.push_back(line.substr(start, end - start));
    fields.push_back(line.substr(start));
    return fields;
}

// One line of "avahi-browse -p": "+" new, "-" removed, "=" resolved
// (=;iface;proto;name;type;domain;host;address;port;"txt" "txt").
struct BrowseLine {
    char event = 0;
    std::string name;
    Browsed resolved;
};

// Gives nothing for a line without an event and a name. For "+" and "-", or a "=" line with too
// few fields, only those two are filled in and the port stays 0.
std::optional<BrowseLine> parseLine(const std::string& line) {
    const auto fields = split(line, ';');
    if (fields.size() < 4 || fields[0].size() != 1) return std::nullopt;
    BrowseLine parsed{fields[0][0], unescape(fields[3]), {}};
    if (parsed.event != '=' || fields.size() < 10) return parsed;
    parsed.resolved.port = std::stoi(fields[8]);
    std::string txt = fields[9];
    // A TXT value may itself contain ";", which the split has cut apart, so the remaining fields
    // are joined again.
    for (std::size_t i = 10; i < fields.size(); ++i)
        txt += ";" + fields[i];
    // Takes quotes in pairs. In "a" "b" the quotes are at 0, 2, 4 and 6; moving open to the
    // closing quote makes the next search start at 3, so the gap between entries is not read as
    // one.
    for (std::size_t open = txt.find('"'); open != std::string::npos; open = txt.find('"', open + 1)) {
        const auto close = txt.find('"', open + 1);
        if (close == std::string::npos) break;
        parsed.resolved.txt.insert(txt.substr(open + 1, close - open - 1));
        open = close;
    }
    return parsed;
}

// A running "avahi-browse -rp _veq._tcp", read line by line as events arrive.
class Browser {
public:
    // Without a terminate option avahi-browse keeps running, so one Browser sees a service both
    // appear and go away.
    Browser() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"avahi-browse", "-rp", "_veq._tcp", nullptr};
        // If the spawn fails, the read end is still kept. With no writer left, await() reads end
        // of file and returns nothing at once instead of waiting 30 seconds.
        if (::posix_spawnp(&pid_, "avahi-browse", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
    }
    ~Browser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // The first line for `name` with this event, waiting for it to arrive.
    std::optional<BrowseLine> await(char event, const std::string& name) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < giveUp) {
            // A line that has only partly arrived stays in the buffer until a later read completes
            // it.
            for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                if (auto parsed = parseLine(buffer_.substr(0, end))) seen_.push_back(std::move(*parsed));
                buffer_.erase(0, end + 1);
            }
            for (const auto& line : seen_)
                if (line.event == event && line.name == name) return line;
            pollfd fd{fd_, POLLIN, 0};
            // Waking at least once a second lets the deadline be checked again. A timeout and a
            // poll error both lead to another try.
            if (::poll(&fd, 1, 1000) <= 0) continue;
            char chunk[4096];
            const auto got = ::read(fd_, chunk, sizeof chunk);
            // End of file means the browser has exited, so no further event can come.
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::vector<BrowseLine> seen_;
};

const std::string kDeviceId = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

TEST(BonjourSandboxTest, PublishesNamePortAndTheThreeTxtEntriesAndWithdrawsOnStop) {
    LogWaiter log;
    // Neither port is the protocol's, so the record can only hold the ones given.
    VEQBonjourPublisher publisher(kDeviceId, "AA BB CC DD EE FF", 16769, 16779, "VEQ Test Mac");
    publisher.start();
    // start() returning is not the sign of success: the test waits for the log line before it
    // checks isPublished() or browses.
    ASSERT_TRUE(log.waitFor("mDNS 已发布: VEQ Test Mac-D2E1F0")) << testing::PrintToString(log.lines());
    EXPECT_TRUE(publisher.isPublished());

    Browser browser;
    const auto entry = browser.await('=', "VEQ Test Mac-D2E1F0");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->resolved.port, 16769);
    EXPECT_EQ(entry->resolved.txt,
              (std::set<std::string>{"deviceId=" + kDeviceId, "fp=AA BB CC DD EE FF", "wsPort=16779"}));

    publisher.stop();
    EXPECT_FALSE(publisher.isPublished());
    // Needs the same Browser as above, because only one that has seen the service can report its
    // removal.
    EXPECT_TRUE(browser.await('-', "VEQ Test Mac-D2E1F0")) << "withdrawn from the network";
}

TEST(BonjourSandboxTest, ASecondServiceWithTheSameNameIsRenamedAndBothArePublished) {
    LogWaiter log;
    VEQBonjourPublisher first(kDeviceId, "AA", 16770, VEQ::wsPort, "VEQ Twin");
    first.start();
    // Waiting here settles who owns the name, so the conflict falls on the second publisher.
    ASSERT_TRUE(log.waitFor("mDNS 已发布: VEQ Twin-D2E1F0"));
    VEQBonjourPublisher second(kDeviceId, "BB", 16771, VEQ::wsPort, "VEQ Twin");
    second.start();
    ASSERT_TRUE(log.waitFor("mDNS 名称冲突: VEQ Twin-D2E1F0 改用 VEQ Twin-D2E1F0 #2"))
        << testing::PrintToString(log.lines());
    ASSERT_TRUE(log.waitFor("mDNS 已发布: VEQ Twin-D2E1F0 #2"));
    EXPECT_TRUE(first.isPublished());
    EXPECT_TRUE(second.isPublished());

    Browser browser;
    // await() compares whole names, so this cannot pick up the "#2" entry. The ports then show
    // which publisher each name belongs to.
    const auto original = browser.await('=', "VEQ Twin-D2E1F0");
    const auto renamed = browser.await('=', "VEQ Twin-D2E1F0 #2");
    ASSERT_TRUE(original && renamed);
    EXPECT_EQ(original->resolved.port, 16770);
    EXPECT_EQ(renamed->resolved.port, 16771);
}

TEST(BonjourSandboxTest, ALongNameIsCutToFitTheLabelAndStillPublishes) {
    LogWaiter log;
    std::string name;
    for (int i = 0; i < 30; ++i)
        name += "长";
    VEQBonjourPublisher publisher(kDeviceId, "AA", 16772, VEQ::wsPort, name);
    publisher.start();
    const auto& instance = publisher.service().instanceName;
    // 30 characters of 3 bytes make 90 bytes, over the 56 available. 18 of them take 54, and the
    // 7-byte tail brings the name to 61; a 19th would make 64.
    EXPECT_EQ(instance.size(), 18u * 3 + 7);
    ASSERT_TRUE(log.waitFor("mDNS 已发布: " + instance)) << testing::PrintToString(log.lines());
    // The name comes back with its non-ASCII bytes escaped, so this match also relies on
    // unescape().
    EXPECT_TRUE(Browser().await('=', instance));
}

} // namespace

} // namespace veq
