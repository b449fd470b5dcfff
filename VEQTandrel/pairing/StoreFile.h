#pragma once

#include "VEQTandrel/platform/Clock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace veq {

// The file behind a store: read once when the store is created and rewritten whole after every
// change. Writes reach the disk in order, each with a snapshot at least as new as the change that
// asked for it. A file that exists but cannot be loaded is moved aside (to "<name>.bad-<unix time>")
// before the first write, so a damaged file is never silently replaced by an empty store.
class StoreFile {
public:
    // A store file never grows near this; anything larger is treated as damaged.
    static constexpr std::uint64_t kMaxFileBytes = 16u << 20;

    struct Snapshot {
        std::uint64_t generation = 0; // the store's change counter when the snapshot was taken
        std::string text;             // the whole file content
    };

    StoreFile(std::filesystem::path path, platform::Clock clock);

    // `name` inside `directory`, which is created (with its parents) when missing; a failure to
    // create it is left for the first write to report.
    static std::filesystem::path inDirectory(const std::filesystem::path& directory, std::string_view name);

    const std::filesystem::path& path() const { return path_; }

    // The file's content when it can be read; a file that exists but cannot be read is marked damaged.
    std::optional<std::string> read();
    // The store found the content unusable: the file is set aside before the first write.
    void markDamaged();
    // read() then `decode` (text to an optional model); content that does not decode marks the file
    // damaged. Absent when there is nothing usable.
    template <class Decode> auto load(Decode decode) -> decltype(decode(std::string_view())) {
        auto content = read();
        if (!content) return std::nullopt;
        auto model = decode(std::string_view(*content));
        if (!model) markDamaged();
        return model;
    }

    // Takes a snapshot (under the store's own lock, inside `take`) and writes it unless a snapshot of
    // the same or a later generation is already on disk. Serialised across threads. True when the
    // snapshot, or a later one, is on disk.
    bool persist(const std::function<Snapshot()>& take);

private:
    bool setAsideIfDamaged();

    std::filesystem::path path_;
    platform::Clock clock_;
    std::mutex writeMutex_; // held for a whole snapshot-and-write
    bool damaged_ = false;
    std::uint64_t writtenGeneration_ = 0;
};

} // namespace veq
