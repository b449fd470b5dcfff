#include "VEQTandrel/adapters/LogLineReader.h"

#include "VEQTandrel/adapters/LineSplitter.h"
#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/platform/RegularFile.h"

#include <vector>

namespace veq {

namespace LogLineReader {
namespace {

constexpr std::size_t kReadChunk = 1 << 20;

} // namespace

ByteSource plainFile(const std::filesystem::path& path) {
    return [path](const ChunkSink& sink) {
        auto file = platform::RegularFile::open(path);
        if (!file) return false;
        std::vector<char> chunk(kReadChunk);
        while (true) {
            const auto n = file->read(chunk);
            if (!n) return false;
            if (*n == 0) return true;
            if (!sink(std::string_view(chunk.data(), *n))) return true;
        }
    };
}

bool readLines(const ByteSource& source, const LineVisitor& visit) {
    LineSplitter splitter;
    std::uint64_t total = 0;
    bool valid = true;
    bool visiting = true;
    // A line feed is never part of a multi-byte sequence, so the text is valid UTF-8 exactly when
    // every line is; empty pieces carry no bytes at all.
    const LineSplitter::Sink onLine = [&](std::string_view line) {
        if (!veq::isValidUtf8(line)) {
            valid = false;
            return false;
        }
        if (visiting) visiting = visit(line) == Visit::more;
        return true;
    };
    const bool produced = source([&](std::string_view bytes) {
        total += bytes.size();
        if (total > kMaxLogBytes) valid = false;
        return valid && splitter.feed(bytes, onLine);
    });
    if (!produced || !valid) return false;
    return splitter.finish(onLine) && valid;
}

} // namespace LogLineReader

} // namespace veq
