// ostrel-search: nearest-neighbour search driven the way a vector-search engine drives ostrel_simd.
// Exit status: 0 done, 1 bad input file, 2 bad arguments.
#include <cstdio>
#include <exception>

#include "options.h"
#include "report.h"
#include "search.h"

int main(int argc, char** argv) {
    using namespace ostrel_search;
    try {
        const Options options = parse_options(argc, argv);
        if (options.help) {
            std::fputs(usage_text(), stdout);
            return 0;
        }
        const Report report = run_search(options);
        print_table(report, stdout);
        if (!options.json_path.empty()) {
            const std::string json = to_json(report);
            FILE* f = options.json_path == "-" ? stdout : std::fopen(options.json_path.c_str(), "w");
            if (f == nullptr || std::fputs(json.c_str(), f) < 0 || (f != stdout && std::fclose(f) != 0)) {
                std::fprintf(stderr, "ostrel-search: %s: cannot write the JSON report\n", options.json_path.c_str());
                return 1;
            }
        }
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ostrel-search: %s\n\n%s", e.what(), usage_text());
        return 2;
    } catch (const InputError& e) {
        std::fprintf(stderr, "ostrel-search: error: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrel-search: error: %s\n", e.what());
        return 1;
    }
}
