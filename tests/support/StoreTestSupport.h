#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace veq {

namespace veqtest {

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
