#pragma once
// Medians of the runs and the one table that scripts/bench prints.

#include "scenarios.h"

#include <string>
#include <vector>

// One case as measured on tarvelin and on the peers that can do it.
struct Row {
    Case c;
    std::vector<Bridge> bridges;               // tarvelin first
    std::vector<std::vector<Result>> runs;     // per bridge, in the order above
};

struct RawRow {
    std::string id;
    Raw kind = Raw::fifo;
    std::uint64_t bytes = 0;
    int messages = 0;
    std::vector<Result> runs;
};

// One run in a few words, for the progress lines.
std::string brief(Result const& r, bool rtt);
// Field by field median over the runs that succeeded; ok false when none did.
Result median_of(std::vector<Result> const& runs);
// Prints the table (Markdown) and the targets with their verdicts.
void print_report(std::vector<RawRow> const& raw, std::vector<Row> const& rows);
