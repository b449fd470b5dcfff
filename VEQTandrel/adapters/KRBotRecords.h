#pragma once

#include "VEQTandrel/core/SessionEvent.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veq {

// The records of a harness session log: one JSON object per line, read into protocol events.
namespace KRBotRecords {

// One line as a JSON object; absent for anything else (not JSON, nested too deeply, an array or a
// scalar at the top).
std::optional<boost::json::object> jsonObject(std::string_view line);
// Whether the line is a record: a JSON object.
bool isRecord(std::string_view line);

// The text a record's value carries: a string itself, the texts of an array of blocks joined by
// line feeds, or the first non-empty "content", "text" or "title" of an object (then its
// "content" or "message" value, looked into the same way); "" for anything else or absent.
std::string extractText(const boost::json::value* value);

// One record as an event of the given session; `now` stands in for a missing or unusable time.
SessionEvent parseEvent(const boost::json::object& record, const std::string& sessionId, std::int64_t now);

} // namespace KRBotRecords

} // namespace veq
