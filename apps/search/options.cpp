/*
 * Turns the command line into one Options value and builds the help text. Parsing has two phases:
 * a loop stores each argument over the defaults and range-checks it on its own, then the checks
 * after the loop compare options with each other, so options may come in any order. The loop
 * leaves notes for the second phase: the set of names seen, the names tied to one index kind, and
 * whether a generated-set option was given. Every refusal found here is thrown as a UsageError, so
 * a caller gets either complete Options or none.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>
#include <cstdlib>
#include <limits>
#include <set>

#include "hdf5_reader.h"
#include "hnsw.h"

namespace ostrel_search {
namespace {

// Decimal digits with an optional leading '-': no space, no '+', no base prefix.
bool plain_integer(const std::string& text) {
    // rfind with start position 0 can match only at the front, so this is a prefix test: 1 when
    // the text starts with '-', else 0.
    const size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
    // The size test refuses "" (0 > 0) and a lone "-" (1 > 1), which the search for a non-digit
    // would let through because it finds nothing to object to.
    return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// Both bounds are inclusive. The text is checked by plain_integer first because strtoll alone
// would skip leading spaces, accept '+' and stop quietly at the "x" of "12x".
int64_t parse_integer(const std::string& option, const std::string& text, int64_t low, int64_t high) {
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE from an earlier call
    // would make a good number fail below.
    errno = 0;
    char* end = nullptr;
    const long long v = plain_integer(text) ? std::strtoll(text.c_str(), &end, 10) : 0;
    // The ERANGE test matters when a bound is the type's own limit, as for --seed: a number too
    // long for 64 bits comes back as the largest long long, which would pass `v > high`.
    if (!plain_integer(text) || errno == ERANGE || v < low || v > high)
        throw UsageError(option + " wants an integer from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not '" + text + "'");
    return v;
}

int32_t parse_i32(const std::string& option, const std::string& text, int32_t low, int32_t high) {
    // The cast cannot change the value, since both bounds are themselves int32_t.
    return static_cast<int32_t>(parse_integer(option, text, low, high));
}

// A comma-separated list of integers, each in [low, high], none twice.
std::vector<int32_t> parse_i32_list(const std::string& option, const std::string& text, int32_t low, int32_t high) {
    std::vector<int32_t> values;
    size_t at = 0;
    while (true) {
        const size_t comma = text.find(',', at);
        // The last item runs to the end of the text. An empty item, as in "16,,32" or after the
        // comma of "16,", becomes "" and is refused by plain_integer.
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const int32_t v = parse_i32(option, item, low, high);
        // Values are compared, not spellings, so "16,016" counts as a repeat. The order given is
        // kept; nothing is sorted.
        if (std::find(values.begin(), values.end(), v) != values.end())
            throw UsageError(option + " lists " + item + " twice");
        values.push_back(v);
        if (comma == std::string::npos) return values;
        at = comma + 1;
    }
}

}  // namespace

// The defaults in parentheses are typed by hand and repeat the initialisers of Options, so a
// changed default must be changed in both places.
const char* usage_text() {
    // Built once, on the first call, because parts of it depend on the build and on the metric and
    // element type names. Being static, it outlives the call, which keeps the returned pointer
    // valid.
    static const std::string text =
        std::string("usage: ostrel-search [options]\n"
        "Exact and product-quantized nearest-neighbour search with ostrel_simd; prints recall@10 and\n"
        "throughput of each scoring path.\n"
        "\n"
        "data (default: a generated Gaussian mixture, fixed seed):\n"
        "  --base FILE.fvecs        base vectors\n"
        "  --query FILE.fvecs       query vectors (with --base)\n"
        "  --truth FILE.ivecs       true neighbours per query (default: computed by brute force)\n"
        "  --hdf5 FILE.hdf5         base, queries, true neighbours and metric from an ann-benchmarks file") +
        (hdf5_available() ? "" : " (unavailable: built without HDF5)") + "\n"
        "  --base-size N            generated base vectors (100000)\n"
        "  --queries N              generated queries (1000)\n"
        "  --dim D                  generated dimension (128)\n"
        "  --seed S                 generator, sample and k-means seed (42)\n"
        "search:\n"
        "  --library ext|core       scoring library: ext runs every path on every CPU" +
        std::string(ext_available() ? " (ext)" : " (core; ext unavailable in this build)") + "\n"
        "  --metric " + metric_choices("|", "|") + "   similarity (l2)\n" +
        "  --subspaces M            PQ subspaces, must divide the dimension (32)\n"
        "  --rerank R               candidates re-scored exactly, >= 10 (100)\n"
        "  --train N                k-means training vectors (16384)\n"
        "  --iterations I           k-means iterations (8)\n"
        "  --threads T              worker threads (all CPUs this process may use)\n"
        "  --dtype " + element_type_choices("|", "|") + "\n"
        "                           element type of the stored vectors (f32); others: the float32 exact search,\n"
        "                           then the exact search in that type, recall against the float32 one, no PQ;\n"
        "                           f16/bf16 rounded to nearest even; u8 needs k/255 values (pixel/255);\n"
        "                           i8 scaled by 127/max|value|; b1 one sign bit per dimension around the base\n"
        "                           mean, Hamming for --rerank candidates, reranked in float32 (ext; --index\n"
        "                           flat, or ivf/hnsw for f16/bf16: the index of the widened vectors, half the\n"
        "                           bytes)\n" +
        "index:\n"
        "  --index flat|ivf|hnsw    flat: exact and flat PQ paths; ivf: an inverted-file PQ index; hnsw: a graph (flat)\n"
        "  --lists N                ivf: coarse k-means lists, both k-means on max(--train, 32 N) vectors (1024)\n"
        "  --probe P[,P...]         ivf: lists scanned per query, one row each (1,2,4,8,16,32,64)\n"
        "  --encoding raw|residual  ivf: PQ on the vector or on its offset from the list centroid (raw)\n"
        "  --graph-degree M         hnsw: links per node, 2 M at level 0 (16)\n"
        "  --ef-construction E      hnsw: beam width of the inserts (200)\n"
        "  --build-batch B          hnsw: points inserted against one frozen graph (256)\n"
        "  --ef E1,E2,...           hnsw: search beam widths, one row each, >= 10 (16,24,32,48,64,128,256)\n"
        "  --save-index FILE        ivf, hnsw: write the built index (through a temporary file and a rename)\n"
        "  --load-index FILE        ivf, hnsw: read the index instead of building it\n"
        "output:\n"
        "  --json FILE              also write the figures as JSON ('-' for standard output)\n"
        "  --quiet                  no progress lines\n"
        "  --help                   this text\n";
    return text.c_str();
}

Options parse_options(int argc, const char* const* argv) {
    Options o;
    // Set by --base-size, --queries and --dim even when the value equals the default, so the
    // checks against file input see that the option was given, which the stored number could not
    // show.
    bool generated_shape = false;
    // The names are collected rather than checked in the loop, because --index may come later:
    // "--lists 64 --index ivf" is valid.
    std::vector<std::string> ivf_only;   // options that shape the IVF index
    std::vector<std::string> hnsw_only;  // options of the HNSW index
    std::vector<std::string> index_files;  // --save-index, --load-index: an index of either kind
    // Holds names without their "=value" part, so "--dim=8 --dim 16" is caught as a repeat.
    std::set<std::string> seen;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        const size_t eq = arg.find('=');
        // Only the first '=' splits, so "--json=a=b" gives the value "a=b". An argument without
        // the leading "--" is never split.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // "-h" is entered as "--help", so giving both spellings counts as a repeat too.
        if (!seen.insert(arg == "-h" ? "--help" : arg).second) throw UsageError(arg + " is given twice");
        // Takes the value after '=' or, without one, consumes the following argument and moves the
        // loop index past it. Call it at most once per option: a second call would swallow another
        // argument.
        auto next = [&]() -> std::string {
            if (!has_value) {
                if (i + 1 >= argc) throw UsageError(arg + " needs a value");
                // The argument is taken as it stands, even with a leading '-', which lets "--json
                // -" and negative numbers reach their own handling.
                value = argv[++i];
            }
            // With empty values refused here, an empty path in Options can mean "not given" in the
            // checks after the loop.
            if (value.empty()) throw UsageError(arg + " needs a non-empty value");
            return value;
        };
        auto flag = [&]() {
            if (has_value) throw UsageError(arg + " takes no value");
        };
        constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
        // In these branches the comma operator runs left to right: flag() refuses "--quiet=1"
        // before the field is set. Help is only recorded, so the remaining arguments are still
        // parsed and checked, and "--help --bogus" throws.
        if (arg == "--help" || arg == "-h") flag(), o.help = true;
        else if (arg == "--quiet") flag(), o.quiet = true;
        else if (arg == "--base") o.base_path = next();
        else if (arg == "--query") o.query_path = next();
        else if (arg == "--truth") o.truth_path = next();
        else if (arg == "--hdf5") o.hdf5_path = next();
        else if (arg == "--library") {
            const std::string l = next();
            if (!parse_library(l, &o.library)) throw UsageError("--library wants ext or core, not '" + l + "'");
            // Only an explicit request ends here; without --library the default is already core
            // when ext is unavailable.
            if (o.library == Library::ext && !ext_available())
                throw UsageError("--library ext is unavailable in this build: the ext library was not built");
        }
        else if (arg == "--json") o.json_path = next();
        else if (arg == "--base-size") o.base_count = parse_i32(arg, next(), 1, kMax), generated_shape = true;
        else if (arg == "--queries") o.query_count = parse_i32(arg, next(), 1, kMax), generated_shape = true;
        else if (arg == "--dim") o.dim = parse_i32(arg, next(), 1, 1 << 16), generated_shape = true;
        else if (arg == "--seed") o.seed = static_cast<uint64_t>(parse_integer(arg, next(), 0, std::numeric_limits<int64_t>::max()));
        else if (arg == "--subspaces") o.subspaces = parse_i32(arg, next(), 1, kMaxSubspaces);
        else if (arg == "--rerank") o.rerank = parse_i32(arg, next(), 10, kMax);
        else if (arg == "--train") o.train = parse_i32(arg, next(), 256, kMax);
        else if (arg == "--iterations") o.iterations = parse_i32(arg, next(), 1, 1000);
        else if (arg == "--threads") o.threads = parse_i32(arg, next(), 1, 1024);
        else if (arg == "--dtype") {
            const std::string v = next();
            if (!parse_element_type(v, &o.dtype))
                throw UsageError("--dtype wants " + element_type_choices(", ", " or ") + ", not '" + v + "'");
        }
        else if (arg == "--index") {
            const std::string v = next();
            if (v == "flat") o.index = IndexChoice::flat;
            else if (v == "ivf") o.index = IndexChoice::ivf;
            else if (v == "hnsw") o.index = IndexChoice::hnsw;
            else throw UsageError("--index wants flat, ivf or hnsw, not '" + v + "'");
        }
        else if (arg == "--lists") o.lists = parse_i32(arg, next(), 1, kMax), ivf_only.push_back(arg);
        else if (arg == "--probe") {
            // The defaults must go first, since the loop appends: otherwise "--probe 8" would give
            // the seven default rows plus one.
            o.probes.clear();
            const std::string v = next();
            for (size_t at = 0;;) {
                const size_t comma = v.find(',', at);
                // After the last comma, `comma - at` is a huge unsigned count that substr cuts to
                // the end of the text. For "8,16", at 0 and comma 1 give "8", then at 2 and no
                // comma give "16".
                o.probes.push_back(parse_i32(arg, v.substr(at, comma - at), 1, kMax));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            o.probes_given = true;
            ivf_only.push_back(arg);
        }
        else if (arg == "--encoding") {
            const std::string v = next();
            if (!parse_encoding(v, &o.encoding)) throw UsageError("--encoding wants residual or raw, not '" + v + "'");
            ivf_only.push_back(arg);
        }
        else if (arg == "--graph-degree") o.graph_degree = parse_i32(arg, next(), 2, kHnswMaxDegree), hnsw_only.push_back(arg);
        else if (arg == "--ef-construction") o.ef_construction = parse_i32(arg, next(), 1, 1 << 20), hnsw_only.push_back(arg);
        else if (arg == "--build-batch") o.build_batch = parse_i32(arg, next(), 1, kHnswMaxBatch), hnsw_only.push_back(arg);
        else if (arg == "--ef") o.ef = parse_i32_list(arg, next(), 10, 1 << 20), hnsw_only.push_back(arg);
        else if (arg == "--save-index") o.save_index_path = next(), index_files.push_back(arg);
        else if (arg == "--load-index") o.load_index_path = next(), index_files.push_back(arg);
        else if (arg == "--metric") {
            const std::string m = next();
            if (!parse_metric(m, &o.metric))
                throw UsageError("--metric wants " + metric_choices(", ", " or ") + ", not '" + m + "'");
            // An explicit "--metric l2" stores the same value as the default, so only this flag
            // tells them apart.
            o.metric_given = true;
        } else throw UsageError("unknown argument '" + std::string(argv[i]) + "'");
    }
    // Each list keeps command-line order, so the message names the first option that does not fit
    // the index.
    if (!ivf_only.empty() && o.index != IndexChoice::ivf) throw UsageError(ivf_only.front() + " needs --index ivf");
    if (!hnsw_only.empty() && o.index != IndexChoice::hnsw) throw UsageError(hnsw_only.front() + " needs --index hnsw");
    if (!index_files.empty() && o.index == IndexChoice::flat)
        throw UsageError(index_files.front() + " needs --index ivf or --index hnsw");
    if (!o.save_index_path.empty() && !o.load_index_path.empty())
        throw UsageError("--save-index and --load-index: a loaded index is already saved");
    // Looks at the names seen, not the values, so "--lists 1024" is refused with --load-index
    // although 1024 is the default. --probe and --ef are absent because they set the search sweep,
    // not the index.
    for (const char* shape : {"--lists", "--encoding", "--subspaces", "--train", "--iterations", "--graph-degree",
                              "--ef-construction", "--build-batch"})
        if (!o.load_index_path.empty() && seen.count(shape) != 0)
            throw UsageError(std::string(shape) + " shapes a built index; a loaded one keeps the file's (--load-index)");
    if (o.dtype != ElementType::f32) {
        const std::string dtype = std::string("--dtype ") + element_type_name(o.dtype);
        if (o.index != IndexChoice::flat && !is_half(o.dtype))
            throw UsageError(dtype + " runs with --index flat only: the ivf and hnsw indexes keep f32, f16 or bf16 "
                                     "vectors");
        // Also reached without --library in a build that lacks ext, since the default is then
        // core; the suffix tells the user why.
        if (o.library != Library::ext)
            throw UsageError(dtype + " needs --library ext: the typed functions are the ext library's" +
                             (ext_available() ? "" : " (unavailable in this build)"));
    }
    if (!o.hdf5_path.empty()) {
        require_hdf5();
        if (!o.base_path.empty() || !o.query_path.empty() || !o.truth_path.empty())
            throw UsageError("--base, --query and --truth name data files; not with --hdf5, which holds all three");
        if (generated_shape)
            throw UsageError("--base-size, --queries and --dim shape the generated set; not with --hdf5");
    }
    // True when exactly one of the two is empty: both given or both absent pass.
    if (o.base_path.empty() != o.query_path.empty()) throw UsageError("--base and --query go together");
    // The pair check above has already run, so testing base_path alone also answers for
    // query_path.
    if (!o.truth_path.empty() && o.base_path.empty()) throw UsageError("--truth needs --base and --query");
    if (generated_shape && !o.base_path.empty())
        throw UsageError("--base-size, --queries and --dim shape the generated set; not with --base");
    return o;
}

}  // namespace ostrel_search
