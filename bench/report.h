#pragma once
// Medians of the runs and the one table that scripts/bench prints.

#include "scenarios.h"

#include <cstdint>
#include <string>
#include <vector>

// One case as measured on tarvelin and on the peers that can do it.
struct Row {
    Case c;
    std::vector<Bridge> bridges;            // tarvelin first
    std::vector<std::vector<Result>> runs;  // per bridge, in the order above
};

struct RawRow {
    std::string id;
    Raw kind = Raw::fifo;
    std::uint64_t bytes = 0;
    int messages = 0;
    std::vector<Result> runs;
};

// How the results file describes the run.
struct Meta {
    int runs = 0;
    std::uint64_t mib = 0;
    bool quick = false;  // a smoke run: the figures mean nothing
    std::string only;    // --only, if given
    double seconds = 0;  // wall time of all runs
    std::string made;    // when the run ended, as the table's last line and the charts say
};

// One run in a few words, for the progress lines.
std::string brief(Result const& r, bool rtt);
// Field by field median over the runs that succeeded; ok false when none did.
Result median_of(std::vector<Result> const& runs);
// Prints the table (Markdown) and the targets with their verdicts.
void print_report(std::vector<RawRow> const& raw, std::vector<Row> const& rows);
// Writes the same medians, each run's rate, tarvelin's ratio to each peer
// and the targets as JSON, for bench/plot.py. 0 on success.
int write_results(std::string const& path, Meta const& meta, std::vector<RawRow> const& raw,
                  std::vector<Row> const& rows);
