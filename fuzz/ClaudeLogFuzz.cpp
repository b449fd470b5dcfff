// Claude Code log lines and logs from hostile bytes: the mapper never fails, and the streaming
// reader agrees with a plain split of the whole text (its last piece kept only when it is a record).
#include "VEQTandrel/adapters/ClaudeEventMapper.h"
#include "VEQTandrel/adapters/ClaudeLogReader.h"
#include "VEQTandrel/core/Utf8.h"

#include "PlainSplit.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace veq;

namespace {

// The one file each input is written to, removed with its directory when the fuzzer exits.
const std::filesystem::path& scratchFile() {
    static const veqtest::ScratchDir dir("veq-claude-log-fuzz-");
    static const auto file = dir / "session.jsonl";
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ClaudeEventMapper mapper;
    const auto event = mapper.parseLine(text, "fuzz", 1, 0);
    if (event.type.empty() || event.payload.empty()) std::abort();
    (void)mapper.userText(text);

    std::ofstream(scratchFile(), std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(size));
    std::vector<std::string> seen;
    const auto count = ClaudeLogReader::scan(
        scratchFile(), 1, INT64_MAX,
        [&](std::int64_t seq, const LogLine& line) {
            if (seq != static_cast<std::int64_t>(seen.size()) + 1) std::abort();
            seen.emplace_back(line.text);
            return true;
        },
        [&](std::string_view tail) { return mapper.isRecord(tail); });
    const auto readable = fuzzsupport::textSoFar(text, veq::isValidUtf8);
    if (!readable) {
        if (count) std::abort();
        return 0;
    }
    const auto expected =
        fuzzsupport::linesSoFar(*readable, [&](const std::string& tail) { return mapper.isRecord(tail); });
    if (!count || seen != expected || *count != static_cast<std::int64_t>(seen.size())) std::abort();
    return 0;
}
