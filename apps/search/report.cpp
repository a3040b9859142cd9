/*
 * Turns one finished Report into text for a reader (format_table, format_sweep_rows) and into JSON
 * for programs (to_json, sweep_json). Nothing is measured here: rates and per-candidate costs are
 * derived on the spot from the stored times and counts, by the same helpers for both outputs, so
 * the two agree up to rounding. Text lines go through append, while every JSON string passes
 * json_string and every floating-point figure json_number, which together keep the JSON parseable
 * for odd paths and non-finite values. The Report must be complete before the call, since
 * results_hash is recomputed from its rows each time.
 */
#include "report.h"

#include "hnsw_run.h"
#include "result_hash.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <sstream>

namespace ostrel_search {
namespace {

// Throughput from wall time, so it depends on the thread count: 1000 queries in 0.5 s give 2000. A
// wall time of zero yields 0 instead of a division by zero.
double queries_per_second(const Report& r, const PathResult& p) {
    return p.time.wall > 0.0 ? r.query_count / p.time.wall : 0.0;
}

// CPU time of the workers per (query, base vector) pair: what one core spends per scored candidate,
// whatever the thread count and however many CPUs the threads shared.
double ns_per_candidate(const Report& r, const PathResult& p) {
    // The cast makes the product a double, because the pair count soon passes 32 bits: 10000
    // queries x 1000000 vectors is 1e10 pairs. With 2 s of CPU time, 1000 queries and 100000
    // vectors the result is 2e9 / 1e8 = 20 ns.
    return p.time.cpu * 1e9 / (static_cast<double>(r.query_count) * r.base_count);
}

// Length of the valid UTF-8 sequence at s[i] (1 to 4 bytes), or 0 when it is not one: no overlong
// forms, no surrogates, nothing above U+10FFFF.
size_t utf8_sequence(const std::string& s, size_t i) {
    // Positions past the end read as 0, which is no continuation byte, so a sequence cut off by
    // the end of the string fails the checks below without reading out of range.
    const auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned b0 = byte(0);
    // Continuation bytes have the top bits 10, that is 0x80 to 0xBF.
    const auto cont = [&](size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of code points below
    // 0x80.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned b1 = byte(1);
        // After 0xE0 a second byte below 0xA0 would encode something under U+0800, which fits in
        // two bytes; after 0xED one from 0xA0 up would land in the surrogates, which begin at
        // U+D800.
        const bool ok = (b0 == 0xE0 ? b1 >= 0xA0 : true) && (b0 == 0xED ? b1 < 0xA0 : true);
        return ok && cont(1) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned b1 = byte(1);
        // 0xF0 0x90 starts at U+10000, the first code point that needs four bytes, and 0xF4 0x8F
        // ends at U+10FFFF, the last one there is.
        const bool ok = (b0 == 0xF0 ? b1 >= 0x90 : true) && (b0 == 0xF4 ? b1 < 0x90 : true);
        return ok && cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    // Reached by a stray continuation byte (0x80 to 0xBF), by 0xC0 and 0xC1, and by 0xF5 and
    // above.
    return 0;
}

// JSON has no literal for infinity or NaN, so those become null. Finite values keep six
// significant digits: 1234567 is written as 1.23457e+06, which is still a valid JSON number.
std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// The attribute lets the compiler check the arguments against the format (parameter 2, values from
// parameter 3), so a std::string has to be passed as c_str().
void append(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer and adds the result to `out`. One call contributes at most 511
// characters, as vsnprintf stops there and terminates the text.
void append(std::string* out, const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    *out += buf;
}

// Meaningful only when the truth came from a file, which both callers test first. An HDF5 path
// takes precedence over a separate truth file.
std::string truth_source(const Options& o) {
    return o.hdf5_path.empty() ? o.truth_path : o.hdf5_path + " (neighbors)";
}

// checked() is asked first, so figures that are not finite are reported as unchecked whatever
// within_bound() says.
std::string quantization_status(const QuantizationCheck& q) {
    if (!q.checked()) return "not checked: not finite";
    return q.within_bound() ? "within" : "EXCEEDED";
}

double queries_per_second(const Report& r, const SweepRow& row) {
    return row.time.wall > 0.0 ? r.query_count / row.time.wall : 0.0;
}
// CPU time rather than wall time, so it does not shrink as threads are added. With no queries the
// quotient is not finite, which sweep_json writes as null.
double ns_per_query(const Report& r, const SweepRow& row) { return row.time.cpu * 1e9 / r.query_count; }
double candidates_per_query(const Report& r, const SweepRow& row) {
    return static_cast<double>(row.candidates) / r.query_count;
}

}  // namespace

// The second column is headed by the first row's parameter name, so the rows of one sweep are
// expected to vary the same parameter. The temporaries behind each c_str() live until append
// returns.
std::string format_sweep_rows(const Report& r) {
    if (r.sweep.empty()) return "";
    std::string out;
    append(&out, "%-8s %6s %9s %11s %11s %14s  %-16s  %s\n", "index", r.sweep.front().parameter.c_str(), "recall@10",
           "queries/s", "ns/query", "candidates/q", "ids hash", "keys hash");
    for (const SweepRow& row : r.sweep)
        append(&out, "%-8s %6lld %9.4f %11.1f %11.0f %14.1f  %-16s  %s\n", row.index.c_str(),
               static_cast<long long>(row.value), row.recall, queries_per_second(r, row), ns_per_query(r, row),
               candidates_per_query(r, row), hash_hex(row.ids_hash).c_str(), hash_hex(row.keys_hash).c_str());
    return out;
}

std::string sweep_json(const Report& r) {
    if (r.sweep.empty()) return "";
    std::ostringstream j;
    // The leading comma continues the object that to_json has open, so this member can only follow
    // another one.
    j << ",\n  \"sweep\": [";
    for (size_t i = 0; i < r.sweep.size(); ++i) {
        const SweepRow& row = r.sweep[i];
        // The separator precedes every row but the first, which leaves no trailing comma. Hashes
        // are written as hex strings because a JSON reader that stores numbers as doubles would
        // lose the low bits of a 64-bit value.
        j << (i ? ",\n" : "\n") << "    {\"index\": " << json_string(row.index)
          << ", \"parameter\": " << json_string(row.parameter) << ", \"value\": " << row.value
          << ", \"recall_at_10\": " << json_number(row.recall)
          << ", \"queries_per_second\": " << json_number(queries_per_second(r, row))
          << ", \"seconds\": " << json_number(row.time.wall) << ", \"cpu_seconds\": " << json_number(row.time.cpu)
          << ", \"ns_per_query\": " << json_number(ns_per_query(r, row))
          << ", \"candidates_per_query\": " << json_number(candidates_per_query(r, row))
          << ", \"ids_hash\": " << json_string(hash_hex(row.ids_hash))
          << ", \"keys_hash\": " << json_string(hash_hex(row.keys_hash)) << "}";
    }
    j << "\n  ]";
    return j.str();
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Computed for every byte, but consulted only once the quote and backslash have been ruled
        // out.
        const size_t n = utf8_sequence(s, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            // A valid sequence is copied whole and skipped by its own length. The other branches
            // consume one byte, so after a bad byte decoding resumes at the very next one.
            out.append(s, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out + "\"";
}

std::string format_table(const Report& r) {
    const Options& o = r.options;
    std::string out;
    append(&out, "\n%s: %d base vectors, %d queries, dimension %d, metric %s\n", r.data.c_str(), r.base_count,
           r.query_count, r.dim, metric_name(o.metric));
    // This line is left open for the PQ settings; the newline that ends it comes with the recall
    // line below.
    append(&out, "library %s, path %s, AVX-512: %s (preferred width %d), %d threads", library_name(r.library),
           r.kernel_path.c_str(), r.avx512 ? "yes" : "no", r.preferred_width, r.threads);
    if (r.pq)
        append(&out, ", PQ %d subspaces x 256 centroids (%d dims each), rerank %d", o.subspaces, r.dim / o.subspaces,
               o.rerank);
    append(&out, "\nrecall@10 against %s\n\n", r.truth_from_file ? truth_source(o).c_str() : "the exact search");
    const std::string library_path = library_name(r.library) + std::string("/") + r.kernel_path;
    append(&out, "%-26s %-13s %-56s %9s %11s %13s  %s\n", "path", "library/path", "kernel", "recall@10", "queries/s",
           "ns/candidate", "ids hash");
    for (const PathResult& p : r.paths)
        append(&out, "%-26s %-13s %-56s %9.4f %11.1f %13.2f  %s\n", p.name.c_str(), library_path.c_str(),
               p.kernel.c_str(), p.recall, queries_per_second(r, p), ns_per_candidate(r, p),
               hash_hex(p.ids_hash).c_str());
    append(&out, "\nsteps: ground truth %.2f s", r.truth_seconds);
    if (r.pq) append(&out, ", k-means training %.2f s, encoding %.2f s", r.train_seconds, r.encode_seconds);
    out += "\n";
    // Only rows that carry a scores hash get a line, so that a difference in key bits shows even
    // where the ids agree.
    for (const PathResult& p : r.paths)
        if (p.has_scores_hash) append(&out, "%s scores hash (key bits): %s\n", p.name.c_str(), hash_hex(p.scores_hash).c_str());
    for (const PathResult& p : r.paths)
        if (p.typed)
            append(&out, "%s: %s, %lld bytes per vector (f32 %lld), recall@10 against the float32 exact result %.4f\n",
                   p.name.c_str(), element_type_name(p.dtype), static_cast<long long>(p.bytes_per_vector),
                   static_cast<long long>(bytes_per_vector(ElementType::f32, r.dim)), p.recall_vs_f32);
    if (o.dtype == ElementType::i8) append(&out, "i8 scale: %.9g per unit (127 / max |value|)\n", r.i8_scale);
    if (o.dtype == ElementType::b1)
        append(&out, "b1 + rerank reads the float32 rows of its %d candidates per query too\n", o.rerank);
    append(&out, "results hash (every path's ids and hashes): %s\n", hash_hex(results_hash(r)).c_str());
    out += format_ivf_table(r);
    out += format_hnsw_table(r);
    const QuantizationCheck& q = r.quantization;
    // The limit is printed as its two parts, the table bound and the rounding allowance, and then
    // as their total. The line is left out when no candidate was compared.
    if (r.pq && q.compared > 0)
        append(&out,
               "u16 tables: worst |bulk value - table sum| %.6g against its limit M*step/2 %.6g + rounding %.6g = "
               "%.6g (%s), over %zu queries x %d candidates\n",
               q.worst.error, q.worst.bound, q.worst.allowance, q.worst.limit(), quantization_status(q).c_str(),
               r.quantization_queries, r.base_count);
    return out;
}

std::string to_json(const Report& r) {
    const Options& o = r.options;
    std::ostringstream j;
    // Optional members such as dtype bring their own leading comma and newline, so leaving one out
    // keeps the object well formed. An empty ext_path becomes null rather than an empty string.
    j << "{\n  \"data\": " << json_string(r.data) << ",\n  \"base_vectors\": " << r.base_count
      << ",\n  \"queries\": " << r.query_count << ",\n  \"dimension\": " << r.dim
      << ",\n  \"metric\": " << json_string(metric_name(o.metric)) << ",\n  \"library\": " << json_string(library_name(r.library))
      << ",\n  \"library_path\": " << json_string(library_name(r.library) + std::string("/") + r.kernel_path)
      << ",\n  \"ext_path\": " << (r.ext_path.empty() ? "null" : json_string(r.ext_path))
      << ",\n  \"avx512\": " << (r.avx512 ? "true" : "false")
      << ",\n  \"preferred_width\": " << r.preferred_width << ",\n  \"threads\": " << r.threads
      << ",\n  \"subspaces\": " << o.subspaces << ",\n  \"centroids\": 256,\n  \"rerank\": " << o.rerank
      << (o.dtype == ElementType::f32 ? std::string()
                                      : ",\n  \"dtype\": " + json_string(element_type_name(o.dtype)) +
                                            (o.dtype == ElementType::i8 ? ",\n  \"i8_scale\": " + json_number(r.i8_scale) : ""))
      << ",\n  \"truth\": " << json_string(r.truth_from_file ? truth_source(o) : "exact search")
      << ",\n  \"results_hash\": " << json_string(hash_hex(results_hash(r)))
      << ",\n  \"seconds\": {\"ground_truth\": " << json_number(r.truth_seconds)
      << ", \"training\": " << json_number(r.train_seconds) << ", \"encoding\": " << json_number(r.encode_seconds)
      << "},\n  \"paths\": [";
    for (size_t i = 0; i < r.paths.size(); ++i) {
        const PathResult& p = r.paths[i];
        j << (i ? ",\n" : "\n") << "    {\"name\": " << json_string(p.name) << ", \"kernel\": " << json_string(p.kernel)
          << ", \"recall_at_10\": " << json_number(p.recall) << ", \"seconds\": " << json_number(p.time.wall)
          << ", \"cpu_seconds\": " << json_number(p.time.cpu)
          << ", \"queries_per_second\": " << json_number(queries_per_second(r, p))
          << ", \"ns_per_candidate\": " << json_number(ns_per_candidate(r, p))
          << ", \"ids_hash\": " << json_string(hash_hex(p.ids_hash));
        if (p.has_scores_hash) j << ", \"scores_hash\": " << json_string(hash_hex(p.scores_hash));
        if (p.typed)
            j << ", \"dtype\": " << json_string(element_type_name(p.dtype)) << ", \"bytes_per_vector\": " << p.bytes_per_vector
              << ", \"recall_at_10_vs_f32_exact\": " << json_number(p.recall_vs_f32);
        j << "}";
    }
    j << "\n  ]";
    const QuantizationCheck& q = r.quantization;
    // NAN is passed for max_error when the check could not be made, and json_number turns it into
    // null, so a reader cannot take it for a measured error.
    if (r.pq && q.compared > 0)
        j << ",\n  \"quantization\": {\"step\": " << json_number(q.step) << ", \"bound\": " << json_number(q.bound)
          << ", \"max_error\": " << json_number(q.checked() ? q.max_error : NAN)
          << ", \"worst\": {\"error\": " << json_number(q.worst.error)
          << ", \"bound\": " << json_number(q.worst.bound) << ", \"allowance\": " << json_number(q.worst.allowance)
          << ", \"limit\": " << json_number(q.worst.limit()) << "}, \"checked\": " << (q.checked() ? "true" : "false")
          << ", \"within_bound\": " << (q.within_bound() ? "true" : "false") << ", \"compared\": " << q.compared << "}";
    j << ivf_json(r) << hnsw_json(r) << sweep_json(r);
    // Written even when there are no warnings, as an empty array, so it can close the object after
    // any mix of optional members.
    j << ",\n  \"warnings\": [";
    for (size_t i = 0; i < r.warnings.size(); ++i) j << (i ? ", " : "") << json_string(r.warnings[i]);
    j << "]\n}\n";
    return j.str();
}

}  // namespace ostrel_search
