#pragma once

// Runs the registered Google Benchmarks, then prints each stated ratio, ceiling time / subject time
// (1.0 means the subject is as fast as its ceiling), with its goal and whether the goal was met. A
// ratio that cannot be computed (a benchmark failed, was filtered out or never registered) is
// printed with the reason, never left out. Times are compared per unit of work and in seconds,
// whatever unit each benchmark reports in. A missed goal is reported, not turned into an exit
// status: benchmarks inform, they do not decide a CI run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veq {

namespace benchratio {

// Seconds per iteration of each benchmark that ran, by name; the fastest repetition when repeated,
// as the one least disturbed by whatever else the machine runs.
class Measurements {
public:
    void add(const benchmark::BenchmarkReporter::Run& run) {
        if (run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration) return;
        const auto names = namesOf(run);
        if (run.error_occurred) {
            for (const auto& name : names)
                errors_[name] = run.error_message;
            return;
        }
        if (run.iterations <= 0) return;
        const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        for (const auto& name : names) {
            auto [it, added] = seconds_.emplace(name, seconds);
            if (!added) it->second = std::min(it->second, seconds);
        }
    }

    // Absent when the benchmark did not run or failed; see problem().
    std::optional<double> seconds(const std::string& name) const {
        const auto it = seconds_.find(name);
        if (it == seconds_.end()) return std::nullopt;
        return it->second;
    }

    // Why `name` has no time.
    std::string problem(const std::string& name) const {
        const auto it = errors_.find(name);
        if (it != errors_.end()) return name + " failed: " + it->second;
        return name + " did not run";
    }

private:
    // A run is found by its full name ("BM_X/8/min_time:2.000/real_time") and by its function name
    // with its arguments ("BM_X/8"), so ratios need not repeat how a benchmark is timed.
    static std::vector<std::string> namesOf(const benchmark::BenchmarkReporter::Run& run) {
        std::string plain = run.run_name.function_name;
        if (!run.run_name.args.empty()) plain += "/" + run.run_name.args;
        std::vector<std::string> names{plain};
        if (const auto full = run.benchmark_name(); full != plain) names.push_back(full);
        return names;
    }

    std::map<std::string, double> seconds_;
    std::map<std::string, std::string> errors_;
};

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            measurements.add(run);
        ConsoleReporter::ReportRuns(runs);
    }
    Measurements measurements;
};

struct Ratio {
    std::string label;
    // Benchmark names; "A + B" stands for the sum of their times.
    std::string subject;
    std::string ceiling;
    double goal = 0; // 0: no goal, just report
    // How many units of work one iteration does, when the two sides do different amounts.
    double subjectUnits = 1;
    double ceilingUnits = 1;
};

struct Verdict {
    std::optional<double> value; // ceiling time / subject time per unit of work
    std::string problem;         // why there is no value
};

// The sum of the times a side names, or the first reason it has none.
inline std::pair<std::optional<double>, std::string> sideSeconds(std::string_view side, const Measurements& times) {
    double total = 0;
    while (!side.empty()) {
        const auto plus = side.find(" + ");
        const auto name = std::string(side.substr(0, plus));
        side = plus == std::string_view::npos ? std::string_view() : side.substr(plus + 3);
        const auto seconds = times.seconds(name);
        if (!seconds) return {std::nullopt, times.problem(name)};
        total += *seconds;
    }
    return {total, {}};
}

inline Verdict evaluate(const Ratio& ratio, const Measurements& times) {
    const auto [subject, subjectProblem] = sideSeconds(ratio.subject, times);
    if (!subject) return {std::nullopt, subjectProblem};
    const auto [ceiling, ceilingProblem] = sideSeconds(ratio.ceiling, times);
    if (!ceiling) return {std::nullopt, ceilingProblem};
    if (*subject <= 0 || ratio.subjectUnits <= 0 || ratio.ceilingUnits <= 0)
        return {std::nullopt, "no time measured for " + ratio.subject};
    return {(*ceiling / ratio.ceilingUnits) / (*subject / ratio.subjectUnits), {}};
}

// One line per ratio; returns how many goals were not met or could not be checked.
inline int printRatios(std::FILE* out, const std::vector<Ratio>& ratios, const Measurements& times) {
    int missed = 0;
    std::fprintf(out, "\n%-62s %8s %7s  %s\n", "ratio (ceiling time / subject time)", "value", "goal", "verdict");
    for (const auto& ratio : ratios) {
        const auto verdict = evaluate(ratio, times);
        char value[32] = "n/a";
        if (verdict.value) std::snprintf(value, sizeof value, "%.3f", *verdict.value);
        char goal[32] = "-";
        if (ratio.goal > 0) std::snprintf(goal, sizeof goal, ">=%.2f", ratio.goal);
        std::string outcome;
        if (!verdict.value) {
            outcome = "cannot be computed: " + verdict.problem;
            if (ratio.goal > 0) ++missed;
        } else if (ratio.goal <= 0) {
            outcome = "(no goal)";
        } else if (*verdict.value >= ratio.goal) {
            outcome = "goal met";
        } else {
            outcome = "GOAL NOT MET";
            ++missed;
        }
        std::fprintf(out, "%-62s %8s %7s  %s\n", ratio.label.c_str(), value, goal, outcome.c_str());
    }
    return missed;
}

// Registers a benchmark that calls `work` once per iteration, in milliseconds of wall-clock time
// (the work waits on the disk or on other threads); a ratio names it by `name` alone.
template <class Work> void registerTimed(const char* name, Work work) {
    benchmark::RegisterBenchmark(name,
                                 [work](benchmark::State& state) {
                                     for (auto _ : state)
                                         benchmark::DoNotOptimize(work());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// Runs every registered benchmark (the command line's filter applies) and collects their times.
inline Measurements runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.measurements;
}

inline int runAndReport(int argc, char** argv, const std::vector<Ratio>& ratios) {
    printRatios(stdout, ratios, runBenchmarks(argc, argv));
    return 0;
}

} // namespace benchratio

} // namespace veq
