// ostrel-search: nearest-neighbour search driven the way a vector-search engine drives ostrel_simd.
// Exit status: 0 done, 1 the run could not be done or its output not written (bad input file, data
// that does not fit, a failed write), 2 bad arguments.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "options.h"
#include "report.h"
#include "search.h"

namespace {

// Writes `text` and flushes; on failure prints one line with the reason and returns false.
bool write_all(FILE* f, const std::string& text, const char* name) {
    errno = 0;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    if (ok && !std::ferror(f)) return true;
    std::fprintf(stderr, "ostrel-search: cannot write %s: %s\n", name, std::strerror(errno != 0 ? errno : EIO));
    return false;
}

// The table on standard output, or on standard error when the JSON goes to standard output.
bool write_outputs(const ostrel_search::Options& o, const ostrel_search::Report& report) {
    const bool json_on_stdout = o.json_path == "-";
    const std::string table = ostrel_search::format_table(report);
    if (!write_all(json_on_stdout ? stderr : stdout, table, json_on_stdout ? "standard error" : "standard output"))
        return false;
    if (o.json_path.empty()) return true;
    const std::string json = ostrel_search::to_json(report);
    if (json_on_stdout) return write_all(stdout, json, "standard output");
    FILE* f = std::fopen(o.json_path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "ostrel-search: cannot write %s: %s\n", o.json_path.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = write_all(f, json, o.json_path.c_str());
    errno = 0;
    if (std::fclose(f) != 0 && written) {
        std::fprintf(stderr, "ostrel-search: cannot write %s: %s\n", o.json_path.c_str(), std::strerror(errno));
        return false;
    }
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ostrel_search;
    try {
        const Options options = parse_options(argc, argv);
        if (options.help) return write_all(stdout, usage_text(), "standard output") ? 0 : 1;
        const Report report = run_search(options);
        return write_outputs(options, report) ? 0 : 1;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ostrel-search: %s\n\n%s", e.what(), usage_text());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrel-search: error: %s\n", e.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "ostrel-search: error: unknown exception\n");
        return 1;
    }
}
