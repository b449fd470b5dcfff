#pragma once

#include <string>
#include <vector>

namespace veq {

// One step a simulated phone took: the name its check line shows, whether it passed, and the detail
// shown when it did not.
struct PhoneStep {
    std::string name;
    bool ok = false;
    std::string detail;

    friend bool operator==(const PhoneStep&, const PhoneStep&) = default;
};

// The steps of one run in the order taken. A detail is kept only for a step that failed: nothing
// shows it otherwise.
struct PhoneSteps {
    std::vector<PhoneStep> taken;

    // Records one step; whether it passed, so that a run can end at the first failure.
    bool operator()(std::string name, bool ok, std::string detail = {}) {
        taken.push_back({std::move(name), ok, ok ? std::string() : std::move(detail)});
        return ok;
    }
};

} // namespace veq
