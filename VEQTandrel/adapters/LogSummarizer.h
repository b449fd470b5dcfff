#pragma once

#include "VEQTandrel/adapters/LogLineReader.h"
#include "VEQTandrel/adapters/LogSummary.h"
#include "VEQTandrel/adapters/RecordPeeker.h"

#include <string_view>

namespace veq {

// Builds a log's summary from its lines, fed one at a time in order, so that a log of any size is
// summarised in one pass without being held in memory. The title comes from the first
// "session/title" record with a text, else from the first "user/message" with a text; both are cut
// to 40 characters. Lines must be followed by LogLineStream::kPadding readable bytes.
class LogSummarizer {
public:
    static constexpr std::size_t kTitleCharacters = 40;

    // Where a user message's text is taken from: plain logs look into the record's whole "data",
    // compressed logs only take its "content" string.
    enum class UserText { extractedFromData, contentString };

    explicit LogSummarizer(UserText userText) : userText_(userText) {}

    // The summary of a whole log; absent when it cannot be read (LogLineReader::readLines). A log
    // still being written (notWrittenYet) ends with its last whole record.
    static std::optional<LogSummary> summarize(const LogLineReader::ByteSource& source, UserText userText,
                                               LogLineReader::OpenEnd openEnd = LogLineReader::OpenEnd::invalid,
                                               const platform::CancelSignal* cancel = nullptr);

    void addLine(const LogLine& line);
    LogSummary summary() const;

private:
    void lookForTitle(std::string_view line);

    UserText userText_;
    RecordPeeker peeker_;
    std::int64_t lines_ = 0;
    std::optional<std::string> cwd_;
    std::optional<std::string> sessionTitle_;
    std::optional<std::string> userTitle_;
};

} // namespace veq
