/*
 * Streams identity.json through a Boost.JSON parser whose handler keeps only the top-level device
 * id. read() feeds it chunk by chunk; the handler tracks nesting depth and whether the current key
 * is the wanted one, and gathers the id from the string pieces it is handed. The result is judged
 * only after the whole text has parsed, so a file that breaks off or has trailing text yields no
 * id even when one was seen.
 */
#include "VEQTandrel/core/IdentityFile.h"

#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/RegularFile.h"

#include <boost/json/basic_parser_impl.hpp>

#include <optional>
#include <vector>

namespace veq {

namespace IdentityFile {
namespace {

using boost::json::error_code;
using boost::json::string_view;

constexpr std::string_view kIdKey = "device_id";
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// Follows the parse and keeps what the top-level "device_id" member holds; the last such member
// counts, as with any JSON reader that builds the whole object.
class DeviceIdHandler {
public:
    // The parser itself sets no size limits: the handler bounds what it keeps, and a huge
    // unrelated member must not make the file unusable.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool topLevelIsObject() const { return topLevelIsObject_; }
    // The id when the last top-level "device_id" member was a string short enough to keep.
    const std::optional<std::string>& deviceId() const { return deviceId_; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return enter(false); }
    bool on_array_end(std::size_t, error_code&) { return leave(); }
    bool on_object_begin(error_code&) { return enter(true); }
    bool on_object_end(std::size_t, error_code&) { return leave(); }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (valueIsId()) appendToId(s);
        return true;
    }
    // Receives the last piece of a string, after any on_string_part() calls. An id that is too
    // long also clears one kept from an earlier duplicate member, since the last one counts.
    bool on_string(string_view s, std::size_t, error_code&) {
        if (!valueIsId()) return true;
        appendToId(s);
        deviceId_ = idTooLong_ ? std::nullopt : std::optional(std::move(partialId_));
        partialId_.clear();
        idTooLong_ = false;
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        appendToKey(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        appendToKey(s);
        // Depth 1 means directly inside the outermost container, so a "device_id" within a nested
        // object does not match.
        keyIsId_ = depth_ == 1 && !keyTooLong_ && key_ == kIdKey;
        key_.clear();
        keyTooLong_ = false;
        return true;
    }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code&) { return scalar(); }
    bool on_uint64(std::uint64_t, string_view, error_code&) { return scalar(); }
    bool on_double(double, string_view, error_code&) { return scalar(); }
    bool on_bool(bool, error_code&) { return scalar(); }
    bool on_null(error_code&) { return scalar(); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    bool valueIsId() const { return depth_ == 1 && keyIsId_; }

    // A member value other than a string: a "device_id" of another type is no id.
    bool scalar() {
        // With {"device_id": "a", "device_id": 5} the number drops the "a" kept before, and the
        // file has no id.
        if (valueIsId()) deviceId_.reset();
        return true;
    }
    bool enter(bool object) {
        // Must come before the depth changes: valueIsId() holds only at depth 1, and an array or
        // object as the id's value has to clear the id.
        if (valueIsId()) deviceId_.reset();
        if (depth_ == 0) topLevelIsObject_ = object;
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    void appendToId(string_view s) {
        // Once the limit is passed the flag stays set until the string ends, so later pieces
        // cannot start a new, shortened id.
        if (idTooLong_ || partialId_.size() + s.size() > kMaxDeviceIdBytes) {
            idTooLong_ = true;
            partialId_.clear();
            return;
        }
        partialId_.append(s.data(), s.size());
    }
    void appendToKey(string_view s) {
        // A key longer than the 9 bytes of "device_id" cannot match, so the rest of it is not
        // stored.
        if (keyTooLong_ || key_.size() + s.size() > kIdKey.size()) {
            keyTooLong_ = true;
            return;
        }
        key_.append(s.data(), s.size());
    }

    std::size_t depth_ = 0;
    bool topLevelIsObject_ = false;
    std::string key_;
    bool keyTooLong_ = false;
    bool keyIsId_ = false; // the member being read is the top-level "device_id"
    std::string partialId_;
    bool idTooLong_ = false;
    std::optional<std::string> deviceId_;
};

} // namespace

Reading read(const std::filesystem::path& path) {
    using Status = Reading::Status;
    platform::RegularFile::Refusal refusal{};
    auto file = platform::RegularFile::open(path, &refusal);
    // Only a file that is not there counts as missing. DeviceIdentity moves an unusable one aside
    // before writing, but writes at once when it is missing.
    if (!file) return {refusal == platform::RegularFile::Refusal::missing ? Status::missing : Status::unusable, {}};

    boost::json::parse_options options;
    options.max_depth = VEQJson::kMaxDepth;
    boost::json::basic_parser<DeviceIdHandler> parser(options);
    std::vector<char> chunk(kReadChunkBytes);
    error_code ec;
    while (true) {
        const auto got = file->read(chunk);
        if (!got) return {Status::unusable, {}};
        // An empty read marks the end. The parser is still called once more with more = false,
        // which is how it learns that a value was cut short.
        const bool more = *got > 0;
        // The parser keeps partial tokens, so it consumes everything unless the text ends early:
        // anything after a complete value makes the file no JSON.
        const auto used = parser.write_some(more, chunk.data(), *got, ec);
        if (ec || used != *got) return {Status::unusable, {}};
        if (!more) break;
    }
    const auto& handler = parser.handler();
    if (!parser.done() || !handler.topLevelIsObject() || !handler.deviceId() || handler.deviceId()->empty())
        return {Status::unusable, {}};
    return {Status::found, *handler.deviceId()};
}

} // namespace IdentityFile

} // namespace veq
