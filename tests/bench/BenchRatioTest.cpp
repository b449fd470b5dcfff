// The benchmarks' ratio report: times compared in one unit and per unit of work, every stated ratio
// printed with its verdict, and a ratio that cannot be computed said so rather than left out.

#include "bench/BenchRatio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace veq {

namespace benchratio {
namespace {

using Run = benchmark::BenchmarkReporter::Run;

// Builds a finished run by hand. The benchmark library keeps accumulated time in seconds over all
// iterations, so the per-iteration figure is multiplied back by the 1000 iterations: 2e-3 becomes
// 2 s in total. The unit passed in affects only how the library reports the time, not the stored
// seconds.
Run run(const char* name, benchmark::TimeUnit unit, double secondsPerIteration, const char* error = nullptr) {
    Run r;
    r.run_name.function_name = name;
    // The time type becomes part of the run's full name, which is why "BM_Milli/real_time" can be
    // looked up as well as plain "BM_Milli".
    r.run_name.time_type = "real_time";
    r.time_unit = unit;
    r.iterations = 1000;
    r.real_accumulated_time = secondsPerIteration * 1000;
    if (error) {
        r.error_occurred = true;
        r.error_message = error;
    }
    return r;
}

Measurements measured() {
    Measurements m;
    m.add(run("BM_Milli", benchmark::kMillisecond, 2e-3));
    m.add(run("BM_Nano", benchmark::kNanosecond, 1e-6));
    m.add(run("BM_Micro", benchmark::kMicrosecond, 3e-6));
    // Repetitions: the fastest counts.
    m.add(run("BM_Repeated", benchmark::kMicrosecond, 5e-6));
    m.add(run("BM_Repeated", benchmark::kMicrosecond, 4e-6));
    // The failed run still carries a plausible time, so code that overlooked the error flag would
    // produce a ratio here and not a reason.
    m.add(run("BM_Failed", benchmark::kMicrosecond, 1e-6, "no reply"));
    return m;
}

// The expected value is the ceiling's time divided by the subject's time per unit of work. With
// 200 units, 2e-3 s becomes 1e-5 s per unit, and 3e-6 / 1e-5 gives 0.3. Dividing the figures in
// their own units would go wrong in the first row: 1000 ns over 2 ms would read as 500, not
// 0.0005.
TEST(BenchRatioTest, RatiosAreTakenInOneUnitAndPerUnitOfWork) {
    struct Row {
        const char* name;
        Ratio ratio;
        double value;
    } const rows[] = {
        {"milliseconds against nanoseconds", {"", "BM_Milli", "BM_Nano"}, 1e-6 / 2e-3},
        {"nanoseconds against milliseconds", {"", "BM_Nano", "BM_Milli"}, 2e-3 / 1e-6},
        {"a summed ceiling", {"", "BM_Micro", "BM_Nano + BM_Micro"}, (1e-6 + 3e-6) / 3e-6},
        {"the subject does 200 units per iteration", {"", "BM_Milli", "BM_Micro", 0, 200}, 3e-6 / (2e-3 / 200)},
        {"the fastest repetition", {"", "BM_Repeated", "BM_Micro"}, 3e-6 / 4e-6},
        {"found by its full name", {"", "BM_Milli/real_time", "BM_Nano/real_time"}, 1e-6 / 2e-3},
    };
    const auto times = measured();
    for (const auto& row : rows) {
        const auto verdict = evaluate(row.ratio, times);
        ASSERT_TRUE(verdict.value) << row.name << ": " << verdict.problem;
        // The tolerance scales with the expected value because the rows run from 0.0005 to 2000.
        EXPECT_NEAR(*verdict.value, row.value, row.value * 1e-9) << row.name;
    }
}

// The reason names the benchmark at fault, whether it is the subject or one term of a summed
// ceiling. One missing term spoils the whole sum, even though BM_Micro was measured.
TEST(BenchRatioTest, ARatioThatCannotBeComputedSaysWhy) {
    struct Row {
        Ratio ratio;
        const char* problem;
    } const rows[] = {
        {{"", "BM_Failed", "BM_Nano"}, "BM_Failed failed: no reply"},
        {{"", "BM_Nano", "BM_Missing"}, "BM_Missing did not run"},
        {{"", "BM_Nano", "BM_Micro + BM_Missing"}, "BM_Missing did not run"},
    };
    const auto times = measured();
    for (const auto& row : rows) {
        const auto verdict = evaluate(row.ratio, times);
        EXPECT_FALSE(verdict.value) << row.ratio.ceiling;
        EXPECT_EQ(verdict.problem, row.problem);
    }
}

TEST(BenchRatioTest, EveryRatioIsPrintedWithItsVerdict) {
    const std::vector<Ratio> ratios{
        {"met", "BM_Micro", "BM_Micro", 0.9},
        {"missed", "BM_Micro", "BM_Nano", 0.5},
        {"unknown", "BM_Failed", "BM_Micro", 0.5},
        {"context", "BM_Nano", "BM_Micro"},
    };
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = ::open_memstream(&text, &length);
    ASSERT_TRUE(out);
    const int missed = printRatios(out, ratios, measured());
    // Closing the stream flushes it and settles the buffer pointer and length, so neither may be
    // read earlier. The buffer belongs to the caller, hence the copy followed by the free.
    std::fclose(out);
    const std::string printed(text, length);
    std::free(text);

    EXPECT_EQ(missed, 2) << "a missed goal and a goal that could not be checked";
    // The ratios follow from the measured times: 3 us / 3 us = 1.000, 1 us / 3 us = 0.333 and 3 us
    // / 1 us = 3.000.
    for (const char* line : {"1.000  >=0.90  goal met", "0.333  >=0.50  GOAL NOT MET",
                             "n/a  >=0.50  cannot be computed: BM_Failed failed: no reply", "3.000       -  (no goal)"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
}

} // namespace
} // namespace benchratio

} // namespace veq
