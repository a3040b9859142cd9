// The metrics and their names, as the search program's --metric and the Python package's metric=
// arguments spell them: header-only, so the Python module (which links neither library) reads them too.
#pragma once

#include <cstddef>

namespace ostrel_search {

enum class Metric { dot, l2, cosine };

// Indexed by the enumerator.
inline constexpr const char* kMetricNames[] = {"dot", "l2", "cosine"};
inline constexpr size_t kMetricCount = sizeof kMetricNames / sizeof kMetricNames[0];

constexpr const char* name_of(Metric metric) { return kMetricNames[static_cast<size_t>(metric)]; }

}  // namespace ostrel_search
