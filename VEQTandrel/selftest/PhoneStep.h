#pragma once

#include <string>

namespace veq {

// One step a simulated phone took: the name its check line shows, whether it passed, and the detail
// shown when it did not.
struct PhoneStep {
    std::string name;
    bool ok = false;
    std::string detail;

    friend bool operator==(const PhoneStep&, const PhoneStep&) = default;
};

} // namespace veq
