#pragma once

#include "VEQTandrel/platform/Clock.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace veq {

namespace veqtest {

// A clock the test sets; copies share the same time.
class ManualClock {
public:
    explicit ManualClock(double start = 1700000000.25) : now_(std::make_shared<std::atomic<double>>(start)) {}
    void set(double now) { now_->store(now); }
    void advance(double seconds) { now_->store(now_->load() + seconds); }
    double now() const { return now_->load(); }
    UnixClock clock() const {
        return [now = now_] { return now->load(); };
    }

private:
    std::shared_ptr<std::atomic<double>> now_;
};

// Names of the files in `directory` that start with `prefix`.
inline std::vector<std::string> filesStartingWith(const std::filesystem::path& directory, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        auto name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

} // namespace veqtest

} // namespace veq
