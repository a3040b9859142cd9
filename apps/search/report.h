// The results table and the same figures as JSON.
#pragma once

#include <string>

#include "search.h"

namespace ostrel_search {

std::string format_table(const Report& report);
// The sweep rows of an index (--index ivf or hnsw): a table of one line per value, and the JSON member
// "sweep" (starting with ",\n"; empty without rows), whose rows the plot script reads.
std::string format_sweep_rows(const Report& report);
std::string sweep_json(const Report& report);
std::string to_json(const Report& report);
// A JSON string literal: quotes, backslashes and control bytes escaped, and every byte that is not
// part of a valid UTF-8 sequence written as \u00XX (its Latin-1 reading), so the output stays valid JSON.
std::string json_string(const std::string& s);

}  // namespace ostrel_search
