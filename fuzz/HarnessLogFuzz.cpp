// Harness log lines from hostile bytes: the streaming line reader agrees with a plain split of the
// whole text however the bytes arrive (a growing log's unfinished last piece left out), the quick
// record peeks never contradict a full parse, and mapping, summarising and workspace naming never
// fail.
#include "VEQTandrel/adapters/KRBotRecords.h"
#include "VEQTandrel/adapters/KRBotWorkspace.h"
#include "VEQTandrel/adapters/LogLineReader.h"
#include "VEQTandrel/adapters/LogSummarizer.h"
#include "VEQTandrel/adapters/RecordPeeker.h"
#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/core/VEQJson.h"

#include "PlainSplit.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace veq;

namespace {

// The peeks promise to agree with a full parse of every line that is a record.
void checkPeeks(RecordPeeker& peeker, std::string_view line) {
    const auto record = KRBotRecords::jsonObject(line);
    const auto seq = peeker.seq(line);
    const bool mayBeWanted = peeker.mayHaveType(line, {"session/title", "user/message"});
    if (!record) return;
    if (seq) {
        const auto* value = record->if_contains("seq");
        if (!value || VEQJson::wholeNumber(*value) != seq) std::abort();
    }
    const auto type = VEQJson::stringMember(*record, "type");
    if (!mayBeWanted && type && (*type == "session/title" || *type == "user/message")) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the size of the pieces the bytes arrive in.
    const std::size_t piece = 1 + data[0] % 17;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<std::string> seen;
    RecordPeeker peeker;
    LogSummarizer summarizer(data[0] & 0x80 ? LogSummarizer::UserText::contentString
                                            : LogSummarizer::UserText::extractedFromData);
    const auto source = [&](const LogLineReader::ChunkSink& sink) {
        for (std::size_t at = 0; at < text.size(); at += piece)
            if (!sink(text.substr(at, piece))) return true;
        return true;
    };
    // Plain logs may be read while they are written; compressed ones are whole.
    const bool growing = data[0] & 0x40;
    const bool read = LogLineReader::readLines(
        source,
        [&](const LogLine& logLine) {
            const auto line = logLine.text;
            seen.emplace_back(line);
            checkPeeks(peeker, line);
            summarizer.addLine(logLine);
            if (const auto record = KRBotRecords::jsonObject(line)) {
                const auto event = KRBotRecords::parseEvent(*record, "fuzz", 0);
                if (event.type.empty() || !event.payload.contains("content")) std::abort();
            }
            (void)KRBotWorkspace::workspaceName(std::string(line), std::string(line));
            return LogLineReader::Visit::more;
        },
        growing ? LogLineReader::OpenEnd::notWrittenYet : LogLineReader::OpenEnd::invalid, KRBotRecords::isRecord);
    const auto readable = growing ? fuzzsupport::textSoFar(text, veq::isValidUtf8)
                                  : (veq::isValidUtf8(text) ? std::optional(text) : std::nullopt);
    if (read != readable.has_value()) std::abort();
    if (!read) return 0;
    const auto expected =
        growing ? fuzzsupport::linesSoFar(*readable, KRBotRecords::isRecord) : fuzzsupport::plainSplit(*readable);
    if (seen != expected) std::abort();
    if (summarizer.summary().count != std::max<std::int64_t>(0, static_cast<std::int64_t>(seen.size()) - 1))
        std::abort();
    return 0;
}
