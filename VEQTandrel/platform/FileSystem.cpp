#include "VEQTandrel/platform/FileSystem.h"

#include "VEQTandrel/platform/RegularFile.h"
#include "VEQTandrel/platform/UniqueFd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace veq {

namespace platform {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

std::error_code writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void syncDirectory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

} // namespace

std::error_code writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                    ReplacePolicy policy) {
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string pattern = (dir / ("." + target.filename().string() + ".tmp.XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp creates the file with mode 0600, so the content is never readable by others.
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return lastError();
    const std::filesystem::path temp(name.data());
    auto fail = [&](std::error_code ec) {
        ::unlink(temp.c_str());
        return ec;
    };
    if (auto ec = writeAll(fd.get(), bytes)) return fail(ec);
    if (::fchmod(fd.get(), 0600) != 0) return fail(lastError());
    if (::fsync(fd.get()) != 0) return fail(lastError());
    fd.reset();
    if (policy == ReplacePolicy::replace) {
        if (::rename(temp.c_str(), target.c_str()) != 0) return fail(lastError());
    } else {
        // link() fails with EEXIST instead of replacing what is there.
        if (::link(temp.c_str(), target.c_str()) != 0) return fail(lastError());
        ::unlink(temp.c_str());
    }
    syncDirectory(dir);
    return {};
}

RegularFileContent readRegularFileContent(const std::filesystem::path& path, std::uint64_t maxBytes) {
    using Kind = RegularFileContent::Kind;
    auto refusal = RegularFile::Refusal::unreadable;
    auto reader = RegularFile::open(path, &refusal);
    if (!reader) {
        switch (refusal) {
        case RegularFile::Refusal::missing: return {Kind::missing, {}};
        case RegularFile::Refusal::notRegular: return {Kind::notRegular, {}};
        case RegularFile::Refusal::unreadable: break;
        }
        return {Kind::unreadable, {}};
    }
    if (reader->sizeAtOpen() > maxBytes) return {Kind::tooLarge, {}};
    std::string content;
    content.resize(static_cast<std::size_t>(reader->sizeAtOpen()));
    std::size_t done = 0;
    while (done < content.size()) {
        const auto n = reader->read({content.data() + done, content.size() - done});
        if (!n) return {Kind::unreadable, {}};
        if (*n == 0) break;
        done += *n;
    }
    content.resize(done);
    // The file may have grown since it was opened: read on through a small buffer, so that the
    // common case of no growth never reallocates the whole content.
    char more[65536];
    while (true) {
        const auto n = reader->read(more);
        if (!n) return {Kind::unreadable, {}};
        if (*n == 0) return {Kind::ok, std::move(content)};
        if (content.size() + *n > maxBytes) return {Kind::tooLarge, {}};
        content.append(more, *n);
    }
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes) {
    auto content = readRegularFileContent(path, maxBytes);
    if (content.kind != RegularFileContent::Kind::ok) return std::nullopt;
    return std::move(content.bytes);
}

std::optional<std::filesystem::path> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    std::vector<char> buffer(16384);
    struct passwd pwd {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

} // namespace platform

} // namespace veq
