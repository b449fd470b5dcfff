#pragma once

#include <filesystem>
#include <string_view>

namespace veq {

// The private scratch directory of one built-in test run: a new directory of mode 0700 under the
// system temporary directory, named by the test's prefix and a fresh UUID. It is never an existing
// path and never reached through a link in its last component, and it is removed with everything in
// it when the object goes away, on every way out of the test. Its stores may hold a private key.
class TestDirectory {
public:
    // How many fresh names are tried before the test goes on without a directory.
    static constexpr int kCreateAttempts = 8;

    // When no directory can be made the test goes on: the path is then the last name tried, which
    // is not removed, and the stores given it fail to save and say so in the log.
    explicit TestDirectory(std::string_view prefix);
    ~TestDirectory();
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool created() const { return created_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

    // The system temporary directory: TMPDIR when set and not empty, else /tmp.
    static std::filesystem::path systemTemporaryDirectory();

    // Removes every test directory that still exists, and makes every later one fail to be
    // created. For a run that is interrupted and ends at once, without unwinding to the owners.
    static void removeAll();

private:
    std::filesystem::path path_;
    bool created_ = false;
};

} // namespace veq
