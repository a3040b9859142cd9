#include "report.h"

#include <cmath>
#include <sstream>

namespace ostrel_search {
namespace {

double queries_per_second(const Report& r, const PathResult& p) {
    return p.seconds > 0.0 ? r.query_count / p.seconds : 0.0;
}

// Thread-seconds per (query, base vector) pair: what one core spends per scored candidate.
double ns_per_candidate(const Report& r, const PathResult& p) {
    return p.seconds * r.threads * 1e9 / (static_cast<double>(r.query_count) * r.base_count);
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else out += c;
    }
    return out + "\"";
}

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace

void print_table(const Report& r, FILE* out) {
    const Options& o = r.options;
    std::fprintf(out, "\n%s: %d base vectors, %d queries, dimension %d, metric %s\n", r.data.c_str(), r.base_count,
                 r.query_count, r.dim, metric_name(o.metric));
    std::fprintf(out, "AVX-512: %s (preferred width %d), %d threads", r.avx512 ? "yes" : "no", r.preferred_width,
                 r.threads);
    if (r.avx512)
        std::fprintf(out, ", PQ %d subspaces x 256 centroids (%d dims each), rerank %d", o.subspaces,
                     r.dim / o.subspaces, o.rerank);
    std::fprintf(out, "\nrecall@10 against %s\n\n", r.truth_from_file ? o.truth_path.c_str() : "the exact search");
    std::fprintf(out, "%-26s %-42s %9s %11s %13s\n", "path", "kernel", "recall@10", "queries/s", "ns/candidate");
    for (const PathResult& p : r.paths)
        std::fprintf(out, "%-26s %-42s %9.4f %11.1f %13.2f\n", p.name.c_str(), p.kernel.c_str(), p.recall,
                     queries_per_second(r, p), ns_per_candidate(r, p));
    std::fprintf(out, "\nsteps: ground truth %.2f s", r.truth_seconds);
    if (r.avx512) std::fprintf(out, ", k-means training %.2f s, encoding %.2f s", r.train_seconds, r.encode_seconds);
    std::fprintf(out, "\n");
    if (r.avx512 && r.quantization.compared > 0)
        std::fprintf(out,
                     "u16 tables: largest |bulk value - table sum| %.4g, bound M*step/2 %.4g (%s), over %zu queries x "
                     "%d candidates\n",
                     r.quantization.max_error, r.quantization.bound,
                     r.quantization.within_bound() ? "within" : "EXCEEDED", r.quantization_queries, r.base_count);
}

std::string to_json(const Report& r) {
    const Options& o = r.options;
    std::ostringstream j;
    j << "{\n  \"data\": " << json_string(r.data) << ",\n  \"base_vectors\": " << r.base_count
      << ",\n  \"queries\": " << r.query_count << ",\n  \"dimension\": " << r.dim
      << ",\n  \"metric\": " << json_string(metric_name(o.metric)) << ",\n  \"avx512\": " << (r.avx512 ? "true" : "false")
      << ",\n  \"preferred_width\": " << r.preferred_width << ",\n  \"threads\": " << r.threads
      << ",\n  \"subspaces\": " << o.subspaces << ",\n  \"centroids\": 256,\n  \"rerank\": " << o.rerank
      << ",\n  \"truth\": " << json_string(r.truth_from_file ? o.truth_path : "exact search")
      << ",\n  \"seconds\": {\"ground_truth\": " << json_number(r.truth_seconds)
      << ", \"training\": " << json_number(r.train_seconds) << ", \"encoding\": " << json_number(r.encode_seconds)
      << "},\n  \"paths\": [";
    for (size_t i = 0; i < r.paths.size(); ++i) {
        const PathResult& p = r.paths[i];
        j << (i ? ",\n" : "\n") << "    {\"name\": " << json_string(p.name) << ", \"kernel\": " << json_string(p.kernel)
          << ", \"recall_at_10\": " << json_number(p.recall) << ", \"seconds\": " << json_number(p.seconds)
          << ", \"queries_per_second\": " << json_number(queries_per_second(r, p))
          << ", \"ns_per_candidate\": " << json_number(ns_per_candidate(r, p)) << "}";
    }
    j << "\n  ]";
    if (r.avx512 && r.quantization.compared > 0)
        j << ",\n  \"quantization\": {\"step\": " << json_number(r.quantization.step)
          << ", \"bound\": " << json_number(r.quantization.bound)
          << ", \"max_error\": " << json_number(r.quantization.max_error)
          << ", \"within_bound\": " << (r.quantization.within_bound() ? "true" : "false")
          << ", \"compared\": " << r.quantization.compared << "}";
    j << "\n}\n";
    return j.str();
}

}  // namespace ostrel_search
