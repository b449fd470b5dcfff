#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace veq {

// One reading of a given key at a time: a caller takes the key's turn before it reads, and a
// second caller for the same key waits until the first is done (and then usually finds the first
// one's result stored) instead of reading the same file again beside it. A caller that waits holds
// no other turn, so turns never wait on each other in a circle.
class ReadTurns {
public:
    // The right to read one key; handed back when it goes.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        friend class ReadTurns;
        Turn(ReadTurns& turns, std::string key) : turns_(&turns), key_(std::move(key)) {}
        void handBack();

        ReadTurns* turns_;
        std::string key_;
    };

    ReadTurns() = default;
    ReadTurns(const ReadTurns&) = delete;
    ReadTurns& operator=(const ReadTurns&) = delete;

    // Waits while another caller holds the key's turn, then takes it.
    Turn take(const std::string& key);
    // The key's turn when no other caller holds it; absent otherwise, at once.
    std::optional<Turn> tryTake(const std::string& key);

private:
    void handBack(const std::string& key);

    std::mutex mutex_;
    std::condition_variable handedBack_;
    std::unordered_set<std::string> held_;
};

} // namespace veq
