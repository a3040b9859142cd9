// The peer programs' JSON output.
#pragma once

#include <cstdio>
#include <string>

namespace ostrel_peers {

// Writes `text` to `path`, or to standard output for "" and "-"; false when opening, writing, flushing
// or closing fails.
inline bool write_text(const std::string& path, const std::string& text) {
    FILE* out = path.empty() || path == "-" ? stdout : std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    const bool written = std::fputs(text.c_str(), out) >= 0 && std::fflush(out) == 0;
    return (out == stdout || std::fclose(out) == 0) && written;
}

}  // namespace ostrel_peers
