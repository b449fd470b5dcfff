/*
 * Writes report lines straight to the stream while counting. The passed and failed totals change
 * only in check(), and finish() turns them into the summary and the result, so it belongs after
 * the last check.
 */
#include "VEQTandrel/selftest/TestReport.h"

namespace veq {

TestReport::TestReport(std::string_view title, std::ostream& out) : out_(out) {
    line(title);
    line(kRule);
}

void TestReport::section(std::string_view heading) {
    out_ << "\n[" << ++sections_ << "] " << heading << '\n' << std::flush;
}

void TestReport::check(std::string_view name, bool ok, std::string_view detail) {
    if (ok) {
        ++passed_;
        out_ << "  ✅ " << name << '\n' << std::flush;
    } else {
        ++failed_;
        out_ << "  ❌ " << name << ' ' << detail << '\n' << std::flush;
    }
}

// Passing true raises the passed count, so a skipped case cannot make finish() return false.
void TestReport::skip(std::string_view reason) { check(std::string(kSkipPrefix) + std::string(reason), true); }

void TestReport::line(std::string_view text) { out_ << text << '\n' << std::flush; }

bool TestReport::finish() {
    out_ << '\n' << kRule << '\n' << std::flush;
    line("通过 " + std::to_string(passed_) + " 项，失败 " + std::to_string(failed_) + " 项");
    return ok();
}

} // namespace veq
