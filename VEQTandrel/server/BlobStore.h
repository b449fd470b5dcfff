#pragma once

#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/platform/UniqueFd.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

// Files served to phones by the SHA-256 of their content, found only below the given roots and
// searched afresh on every request. Only regular files are served that are reached without leaving
// a root; hidden entries, names that are not UTF-8 and .jsonl logs are passed over.
class BlobStore {
public:
    static constexpr std::int64_t kMaxChunkBytes = 262144;

    // Called with each file the walk offers, after it was listed and before it is opened.
    using CandidateHook = std::function<void(const std::filesystem::path&)>;

    // `beforeOpen` lets tests watch the walk and change the tree between listing and opening.
    explicit BlobStore(std::vector<std::filesystem::path> roots, CandidateHook beforeOpen = {});

    // blob.head: {"size","mime","name"}; badParams when sha256 is missing or matches nothing.
    veq::Result<boost::json::object> head(const boost::json::object& params) const;
    // blob.get: {"sha256","offset","len","data_b64","eof"}; badParams as head, ioFailed when the file
    // cannot be read.
    veq::Result<boost::json::object> get(const boost::json::object& params) const;

    struct Found {
        std::filesystem::path path;
        platform::UniqueFd fd; // open for reading, the file the digest was computed over
    };
    // The first file (roots in order, then directory order) whose digest equals `sha256`, any case.
    std::optional<Found> findBlob(std::string_view sha256) const;

    // MIME type by file extension (without the dot), any letter case.
    static std::string mimeType(std::string_view extension);

private:
    std::optional<Found> findBelow(const std::filesystem::path& root, std::string_view target) const;

    std::vector<std::filesystem::path> roots_;
    CandidateHook beforeOpen_;
};

} // namespace veq
