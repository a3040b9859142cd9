// The results table on standard output and the same figures as JSON.
#pragma once

#include <cstdio>
#include <string>

#include "search.h"

namespace ostrel_search {

void print_table(const Report& report, FILE* out);
std::string to_json(const Report& report);

}  // namespace ostrel_search
