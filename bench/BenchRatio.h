#pragma once

// Runs the registered Google Benchmarks and then prints, for each (subject, ceiling) pair, the
// ratio ceiling time / subject time: 1.0 means the subject is as fast as the ceiling.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace veq {

namespace benchratio {

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

struct Ratio {
    std::string label;
    std::string subject;
    std::string ceiling;
    double goal = 0; // 0: no goal, just report
};

inline int runAndReport(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-60s %10s %8s\n", "ratio (ceiling time / subject time)", "value", "goal");
    for (const auto& ratio : ratios) {
        const auto s = reporter.times.find(ratio.subject);
        const auto c = reporter.times.find(ratio.ceiling);
        if (s == reporter.times.end() || c == reporter.times.end()) continue;
        const double value = c->second / s->second;
        if (ratio.goal > 0)
            std::printf("%-60s %10.3f %8s\n", ratio.label.c_str(), value,
                        (">=" + std::to_string(ratio.goal).substr(0, 4)).c_str());
        else
            std::printf("%-60s %10.3f %8s\n", ratio.label.c_str(), value, "-");
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace benchratio

} // namespace veq
