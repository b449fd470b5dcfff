#pragma once

#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

namespace veq {

// The report every built-in test prints: a title with its underline, numbered section headings, one
// line per check, a closing rule and the summary of passed and failed checks. Each line is flushed
// as it is written, so the report keeps pace with the diagnostic log on standard error.
class TestReport {
public:
    static constexpr std::string_view kRule = "==================";
    static constexpr std::string_view kSkipPrefix = "（跳过）";

    // Prints the title and the underline.
    explicit TestReport(std::string_view title, std::ostream& out = std::cout);

    // "\n[n] heading", numbered from 1.
    void section(std::string_view heading);
    // Counts one check and prints "  ✅ name", or "  ❌ name detail" (the space also before an empty
    // detail).
    void check(std::string_view name, bool ok, std::string_view detail = {});
    // A case this machine cannot run: a passed check named "（跳过）" + reason.
    void skip(std::string_view reason);
    // A line that is no check and is not counted.
    void line(std::string_view text);
    // Prints the closing rule and the summary; true when no check failed.
    bool finish();

    int passed() const { return passed_; }
    int failed() const { return failed_; }
    bool ok() const { return failed_ == 0; }

private:
    std::ostream& out_;
    int passed_ = 0;
    int failed_ = 0;
    int sections_ = 0;
};

} // namespace veq
