#include "VEQTandrel/adapters/LogLineReader.h"

#include "VEQTandrel/platform/RegularFile.h"

#include <algorithm>
#include <memory>
#include <span>

namespace veq {

namespace LogLineReader {
namespace {

constexpr std::size_t kReadChunk = 1 << 20;

} // namespace

ByteSource plainFile(const std::filesystem::path& path) {
    return [path](const ChunkSink& sink) {
        auto file = platform::RegularFile::open(path);
        if (!file) return false;
        // A small log needs no more than its size (and one byte to see the end); the buffer is
        // never cleared, as every byte read into it is overwritten first.
        const auto size = static_cast<std::size_t>(std::clamp<std::uint64_t>(file->sizeAtOpen() + 1, 4096, kReadChunk));
        const auto chunk = std::make_unique_for_overwrite<char[]>(size);
        const std::span<char> into(chunk.get(), size);
        while (true) {
            const auto n = file->read(into);
            if (!n) return false;
            if (*n == 0) return true;
            if (!sink(std::string_view(chunk.get(), *n))) return true;
        }
    };
}

bool readLines(const ByteSource& source, const LineVisitor& visit, OpenEnd openEnd, const RecordTest& isRecord,
               const platform::CancelSignal* cancel) {
    LogLineStream stream;
    std::uint64_t total = 0;
    bool valid = true;
    const LogLineStream::Sink onLine = [&](const LogLine& line) { return visit(line) == Visit::more; };
    const auto cancelled = [&] { return cancel && cancel->fired(); };
    const bool produced = source([&](std::string_view bytes) {
        total += bytes.size();
        if (total > kMaxLogBytes || cancelled()) valid = false;
        return valid && (valid = stream.feed(bytes, onLine));
    });
    return produced && valid && !cancelled() && stream.finish(openEnd, onLine, isRecord);
}

} // namespace LogLineReader

} // namespace veq
