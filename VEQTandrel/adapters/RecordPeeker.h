#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

namespace veq {

// Quick looks at single top-level members of a JSON-lines record, for skipping the records that
// cannot matter without building them. An answer is given only when it is certain to agree with a
// full parse of a valid record (one member of that name, a plain value); otherwise the caller
// parses the record fully. Lines must be followed by LogLineStream::kPadding readable bytes.
class RecordPeeker {
public:
    RecordPeeker();
    ~RecordPeeker();
    RecordPeeker(const RecordPeeker&) = delete;
    RecordPeeker& operator=(const RecordPeeker&) = delete;

    // False only when the line certainly has no top-level "type" string among `types`.
    bool mayHaveType(std::string_view line, std::initializer_list<std::string_view> types);
    // The top-level "seq" when it is certainly that integer.
    std::optional<std::int64_t> seq(std::string_view line);

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

} // namespace veq
