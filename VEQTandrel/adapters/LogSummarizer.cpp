/*
 * Condenses a session log into a line count, a title and a working directory. summarize passes
 * each line to addLine, which takes the first as the header and searches the later ones for a
 * title until a session title turns up. summary then combines what was gathered, so lines must be
 * added in log order.
 */
#include "VEQTandrel/adapters/LogSummarizer.h"

#include "VEQTandrel/adapters/KRBotRecords.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/Graphemes.h"
#include "VEQTandrel/platform/UnicodeText.h"

#include <algorithm>

namespace veq {

namespace {

constexpr std::string_view kSessionTitle = "session/title";
constexpr std::string_view kUserMessage = "user/message";

std::string cut(std::string_view text) {
    return std::string(platform::Graphemes::prefix(text, LogSummarizer::kTitleCharacters));
}

// "title" when it is a string (even an empty one), else "value" when that is a string.
std::optional<std::string_view> sessionTitleText(const boost::json::object& data) {
    // An empty "title" hides "value"; lookForTitle then ignores the empty text.
    if (auto title = VEQJson::stringMember(data, "title")) return title;
    return VEQJson::stringMember(data, "value");
}

} // namespace

std::optional<LogSummary> LogSummarizer::summarize(const LogLineReader::ByteSource& source, UserText userText,
                                                   LogLineReader::OpenEnd openEnd,
                                                   const platform::CancelSignal* cancel) {
    LogSummarizer summarizer(userText);
    const bool read = LogLineReader::readLines(
        source,
        [&](const LogLine& line) {
            summarizer.addLine(line);
            // Asks for more even when the title is known, because every line counts.
            return LogLineReader::Visit::more;
        },
        openEnd, KRBotRecords::isRecord, cancel);
    // What was gathered from a log that failed part way is dropped.
    if (!read) return std::nullopt;
    return summarizer.summary();
}

void LogSummarizer::addLine(const LogLine& line) {
    // An overlong line counts like any line that is no record, and gives nothing else.
    if (++lines_ == 1) {
        // The header's "cwd", whatever the header's type.
        if (line.overlong) return;
        if (const auto header = KRBotRecords::jsonObject(line.text)) {
            if (const auto cwd = VEQJson::stringMember(*header, "cwd"); cwd && !cwd->empty()) cwd_ = std::string(*cwd);
        }
        return;
    }
    if (!sessionTitle_ && !line.overlong) lookForTitle(line.text);
}

void LogSummarizer::lookForTitle(std::string_view line) {
    // Spares most of the work of a full parse; the type is compared again on the parsed record.
    // Once a user title is known, only a session title can still change the result.
    const bool quick = userTitle_ ? !peeker_.mayHaveType(line, {kSessionTitle})
                                  : !peeker_.mayHaveType(line, {kSessionTitle, kUserMessage});
    if (quick) return;
    const auto record = KRBotRecords::jsonObject(line);
    if (!record) return;
    const auto type = VEQJson::stringMember(*record, "type");
    const auto* dataValue = record->if_contains("data");
    const auto* data = dataValue && dataValue->is_object() ? &dataValue->get_object() : nullptr;
    if (type == kSessionTitle) {
        if (!data) return;
        // An empty title leaves the search open for a later record; the first non-empty one ends
        // it.
        if (const auto text = sessionTitleText(*data); text && !text->empty()) sessionTitle_ = cut(*text);
    } else if (type == kUserMessage && !userTitle_) {
        std::string text;
        if (userText_ == UserText::extractedFromData) {
            // Whatever "data" holds, a string included.
            text = KRBotRecords::extractText(dataValue);
        } else if (data) {
            text = std::string(VEQJson::stringMember(*data, "content").value_or(""));
        }
        // Trimmed before the cut, so leading blanks use up none of the title's characters. A blank
        // message leaves the next one its chance.
        const auto trimmed = platform::UnicodeText::trimWhitespaceAndNewlines(text);
        if (!trimmed.empty()) userTitle_ = cut(trimmed);
    }
}

LogSummary LogSummarizer::summary() const {
    LogSummary result;
    // The header is not counted: 5 lines give 4, and an empty log gives 0 rather than -1.
    result.count = std::max<std::int64_t>(0, lines_ - 1);
    // A session title wins even if the user message came first.
    result.title = sessionTitle_ ? sessionTitle_ : userTitle_;
    result.cwd = cwd_;
    return result;
}

} // namespace veq
