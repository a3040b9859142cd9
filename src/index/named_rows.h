// Lookups over a table whose rows carry a `name` (const char*), for the option parsers and their messages.
#pragma once

#include <cstddef>
#include <string>

namespace ostrel_search {

// The row called `name`, or nullptr.
template <class Row, size_t N>
const Row* row_named(const Row (&rows)[N], const std::string& name) {
    for (const Row& row : rows)
        if (name == row.name) return &row;
    return nullptr;
}

// The names in table order: with (", ", " or ") three rows give "a, b or c".
template <class Row, size_t N>
std::string joined_names(const Row (&rows)[N], const char* separator, const char* last_separator) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        if (i > 0) out += i + 1 == N ? last_separator : separator;
        out += rows[i].name;
    }
    return out;
}

}  // namespace ostrel_search
