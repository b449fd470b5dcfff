/*
 * Answers blob requests by walking the roots and hashing eligible files until one matches, so a
 * request can cost a hash of every such file. Both requests check their parameters, then share one
 * search, which hands back the very descriptor it hashed. Size and content are read from that
 * descriptor, not by opening the path again, so a file later renamed or replaced at that path does
 * not change what is served. No index is kept between requests, so each chunk of a download
 * repeats the search.
 */
#include "VEQTandrel/server/BlobStore.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/BlobMeta.h"
#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/Sha256Hasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

namespace veq {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDigestHexLength = 64;

std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isHexDigest(std::string_view text) {
    if (text.size() != kDigestHexLength) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string hex(const platform::Sha256Hasher::Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(kDigestHexLength);
    for (auto b : digest) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Resolves links and dot segments; absent when the path does not exist or cannot be resolved.
// realpath allocates the result, which is freed here after copying.
std::optional<std::string> realPath(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Both paths must already be resolved. The separator check keeps siblings out: for root "/a/b",
// "/a/bc/x" shares the prefix but has 'c' where '/' is needed. The root "/" is handled apart
// because it already ends in its separator.
bool isInside(const std::string& path, const std::string& root) {
    if (root == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Only the last suffix counts: "a.tar.gz" gives "gz", and a name without a dot gives an empty
// string.
std::string extensionOf(const fs::path& path) {
    auto ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return ext;
}

// Checks presence only. Text that is not a digest passes here and is later reported as not found.
std::optional<std::string> requiredDigest(const boost::json::object& params) {
    auto digest = VEQJson::stringMember(params, "sha256");
    if (!digest || digest->empty()) return std::nullopt;
    return std::string(*digest);
}

} // namespace

BlobStore::BlobStore(std::vector<fs::path> roots, CandidateHook beforeOpen)
    : roots_(std::move(roots)), beforeOpen_(std::move(beforeOpen)) {}

std::string BlobStore::mimeType(std::string_view extension) {
    const auto ext = lowered(extension);
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "pdf") return "application/pdf";
    if (ext == "txt" || ext == "md" || ext == "log") return "text/plain";
    if (ext == "json") return "application/json";
    if (ext == "html") return "text/html";
    return "application/octet-stream";
}

std::optional<BlobStore::Found> BlobStore::findBlob(std::string_view sha256) const {
    // Text that is not a digest can match no file: skip hashing every file for it.
    if (!isHexDigest(sha256)) return std::nullopt;
    const auto target = lowered(sha256);
    for (const auto& root : roots_)
        if (auto found = findBelow(root, target)) return found;
    return std::nullopt;
}

// Walks one root. A root that cannot be resolved or a walk that fails yields nothing, without an
// exception, so findBlob goes on to the next root.
std::optional<BlobStore::Found> BlobStore::findBelow(const fs::path& root, std::string_view target) const {
    const auto rootReal = realPath(root);
    if (!rootReal) return std::nullopt;
    std::error_code ec;
    fs::recursive_directory_iterator it(*rootReal, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        std::error_code statError;
        // The status of the entry itself, not of a link's target, so a link to a regular file is
        // not taken for one.
        const auto status = it->symlink_status(statError);
        if (statError) continue;
        if (name.empty() || name.front() == '.' || !veq::isValidUtf8(name)) {
            // Prunes the whole subtree of a passed-over directory; this has to happen before the
            // iterator is advanced.
            if (fs::is_directory(status)) it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(status) || lowered(extensionOf(path)) == "jsonl") continue;

        if (beforeOpen_) beforeOpen_(path);
        // The entry may have been swapped since it was listed: refuse a link in its place, anything
        // but a regular file, and a path that no longer resolves inside the root.
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        // A file that cannot be opened is skipped. O_NONBLOCK keeps a FIFO swapped in here from
        // blocking the open.
        if (!fd) continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // O_NOFOLLOW covers only the last path component; resolving again catches a parent
        // directory replaced by a link leading outside.
        const auto resolved = realPath(path);
        if (!resolved || !isInside(*resolved, *rootReal)) continue;

        const auto digest = platform::Sha256Hasher::ofFileDescriptor(fd.get());
        if (digest && hex(*digest) == target) return Found{path, std::move(fd)};
    }
    return std::nullopt;
}

veq::Result<boost::json::object> BlobStore::head(const boost::json::object& params) const {
    const auto digest = requiredDigest(params);
    if (!digest) return VEQError::badParams("缺少 sha256");
    auto found = findBlob(*digest);
    if (!found) return VEQError::badParams("未找到产物: " + *digest);
    struct stat st {};
    // If fstat fails, the size is reported as 0 and the request still succeeds.
    const std::int64_t size = ::fstat(found->fd.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    return BlobMeta{size, mimeType(extensionOf(found->path)), found->path.filename().string()}.toDict();
}

veq::Result<boost::json::object> BlobStore::get(const boost::json::object& params) const {
    const auto digest = requiredDigest(params);
    if (!digest) return VEQError::badParams("缺少 sha256");
    const auto offset =
        VEQJson::clampedInt(params.if_contains("offset"), 0, 0, std::numeric_limits<std::int64_t>::max());
    const auto len = VEQJson::clampedInt(params.if_contains("len"), kMaxChunkBytes, 1, kMaxChunkBytes);
    auto found = findBlob(*digest);
    if (!found) return VEQError::badParams("未找到产物: " + *digest);
    struct stat st {};
    if (::fstat(found->fd.get(), &st) != 0) return VEQError::ioFailed("无法打开产物");

    veq::Bytes data;
    // An offset at or past the end leaves the data empty, which is a successful reply with len 0
    // and eof true.
    if (offset < static_cast<std::int64_t>(st.st_size)) {
        data.resize(static_cast<std::size_t>(len));
        std::size_t done = 0;
        // pread may return less than asked; only end of file ends the chunk early.
        while (done < data.size()) {
            // Reading at an explicit offset makes the file position left behind by hashing
            // irrelevant.
            const ssize_t n = ::pread(found->fd.get(), data.data() + done, data.size() - done,
                                      static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
            if (n < 0) {
                if (errno == EINTR) continue;
                return VEQError::ioFailed("无法读取产物");
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        data.resize(done);
    }
    // eof means the chunk came up short. A 300000-byte file read in full chunks gives 262144 bytes
    // with eof false, then 37856 with eof true. A file of exactly 262144 bytes needs a second,
    // empty chunk before eof is true.
    const auto read = static_cast<std::int64_t>(data.size());
    return boost::json::object{{"sha256", *digest},
                               {"offset", offset},
                               {"len", read},
                               {"data_b64", Base64::encode(data)},
                               {"eof", read < len}};
}

} // namespace veq
