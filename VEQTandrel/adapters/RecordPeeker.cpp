#include "VEQTandrel/adapters/RecordPeeker.h"

#include "VEQTandrel/adapters/LogLineStream.h"

#include <simdjson.h>

#include <algorithm>

namespace veq {

namespace {

// Beyond this a line goes straight to the full parser: simdjson's index for one document costs
// several bytes per input byte.
constexpr std::size_t kMaxPeekBytes = 8u << 20;

static_assert(LogLineStream::kPadding >= simdjson::SIMDJSON_PADDING);

// Finds the one top-level member named `key`; false when that cannot be decided with certainty.
template <class OnValue>
bool visitSingleMember(simdjson::ondemand::parser& parser, std::string_view line, std::string_view key,
                       OnValue onValue) {
    if (line.size() > kMaxPeekBytes) return false;
    simdjson::padded_string_view view(line.data(), line.size(), line.size() + LogLineStream::kPadding);
    simdjson::ondemand::document document;
    if (parser.iterate(view).get(document)) return false;
    simdjson::ondemand::object object;
    if (document.get_object().get(object)) return false;
    int seen = 0;
    for (auto field : object) {
        std::string_view name;
        if (field.unescaped_key().get(name)) return false;
        if (name != key) continue;
        // A repeated name is left to the full parser, which decides which one counts.
        if (++seen > 1 || !onValue(field.value())) return false;
    }
    return true;
}

} // namespace

struct RecordPeeker::Parser {
    simdjson::ondemand::parser parser;
};

RecordPeeker::RecordPeeker() : parser_(std::make_unique<Parser>()) {}
RecordPeeker::~RecordPeeker() = default;

bool RecordPeeker::mayHaveType(std::string_view line, std::initializer_list<std::string_view> types) {
    bool wanted = false;
    const bool decided = visitSingleMember(parser_->parser, line, "type", [&](auto value) {
        simdjson::ondemand::json_type kind;
        if (value.type().get(kind)) return false;
        if (kind != simdjson::ondemand::json_type::string) return true;
        std::string_view text;
        if (value.get_string().get(text)) return false;
        wanted = std::find(types.begin(), types.end(), text) != types.end();
        return true;
    });
    return !decided || wanted;
}

std::optional<std::int64_t> RecordPeeker::seq(std::string_view line) {
    std::optional<std::int64_t> found;
    const bool decided = visitSingleMember(parser_->parser, line, "seq", [&](auto value) {
        std::int64_t number = 0;
        if (value.get_int64().get(number)) return false;
        found = number;
        return true;
    });
    if (!decided) return std::nullopt;
    return found;
}

} // namespace veq
