// A console reporter that, after the usual rows, pairs every benchmark named
// "<case>/quor" with "<case>/ref" and prints their time ratio, so that each
// row compares the module with its reference measured in the same run. A
// second reference of the same case, "<case>/ref_<variant>", gets a row of
// its own, "<case> vs <variant>". A repeated case is paired by its median.
//
// Use: QUOR_BENCH_MAIN() in place of BENCHMARK_MAIN().
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quor::bench {

class RatioReporter : public benchmark::ConsoleReporter {
    // Google Benchmark 1.8 renamed Run::error_occurred to Run::skipped.
    template <typename R>
    static bool Skipped(const R& r) {
        if constexpr (requires { r.skipped; }) {
            return static_cast<bool>(r.skipped);
        } else {
            return r.error_occurred;
        }
    }

public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Of repeated runs the median stands for the case.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (Skipped(r) || (r.run_type != Run::RT_Iteration && !median)) continue;
            // The case's own name, without the suffixes of fixed iterations,
            // repetitions or real time.
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            size_t slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            std::string side = name.substr(slash + 1);
            std::string base = name.substr(0, slash);
            // Arguments may follow the side: "case/quor/1024" is not used;
            // sides always come last.
            if (side == "quor") quor_[base] = r.GetAdjustedRealTime();
            if (side == "ref") ref_[base] = r.GetAdjustedRealTime();
            if (side.rfind("ref_", 0) == 0) {
                const std::string row = base + " vs " + side.substr(4);
                variantOf_[row] = base;
                ref_[row] = r.GetAdjustedRealTime();
                order_.push_back(row);
            }
            if (order_.empty() || order_.back() != base) order_.push_back(base);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-48s %14s %14s %10s\n", "case", "quor (ns)", "reference (ns)",
                    "ref/quor");
        std::map<std::string, bool> seen;
        for (const std::string& base : order_) {
            if (seen[base]) continue;
            seen[base] = true;
            auto v = variantOf_.find(base);
            auto q = quor_.find(v == variantOf_.end() ? base : v->second);
            auto f = ref_.find(base);
            if (q == quor_.end() || f == ref_.end()) continue;
            std::printf("%-48s %14.1f %14.1f %9.2fx\n", base.c_str(), q->second, f->second,
                        f->second / q->second);
        }
        std::printf("(ref/quor above 1 means the module is faster)\n");
    }

private:
    std::map<std::string, double> quor_, ref_;
    std::map<std::string, std::string> variantOf_;   // "<case> vs <variant>" -> case
    std::vector<std::string> order_;
};

}  // namespace quor::bench

#define QUOR_BENCH_MAIN()                                        \
    int main(int argc, char** argv) {                            \
        benchmark::Initialize(&argc, argv);                      \
        quor::bench::RatioReporter reporter;                     \
        benchmark::RunSpecifiedBenchmarks(&reporter);            \
        benchmark::Shutdown();                                   \
        return 0;                                                \
    }
