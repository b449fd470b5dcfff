#include "VEQTandrel/adapters/LogLineReader.h"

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

bool readLines(const ByteSource& source, const LineVisitor& visit, OpenEnd openEnd) {
    LogLineStream stream;
    std::uint64_t total = 0;
    bool valid = true;
    const LogLineStream::Sink onLine = [&](const LogLine& line) { return visit(line) == Visit::more; };
    const bool produced = source([&](std::string_view bytes) {
        total += bytes.size();
        if (total > kMaxLogBytes) valid = false;
        return valid && (valid = stream.feed(bytes, onLine));
    });
    return produced && valid && stream.finish(openEnd, onLine);
}

} // namespace LogLineReader

} // namespace veq
