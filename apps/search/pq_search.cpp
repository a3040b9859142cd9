/*
 * Scores product-quantized codes against a query in two ways: one code at a time from float
 * tables, or a block at a time from tables rounded to u16. Both scans first build the query's
 * tables in a QueryScratch and then push keys into a TopK, where smaller is better, so
 * similarities are negated. The candidates can then be re-scored exactly by rerank.
 * check_quantization compares the two paths and measures whether the rounding stays within its
 * computed bound.
 */
#include "pq_search.h"

#include <algorithm>
#include <cmath>

#include <ostrel_simd.h>

namespace ostrel_search {

// A code picks one entry per subspace, and rounding moves each by at most half a step, so the sum
// is off by at most M * step / 2. With M = 32 and a step of 0.01 that is 0.16. Float rounding is
// not included.
float QuantizedTables::error_bound() const {
    return static_cast<float>(entries.size() / kCentroids) * step * 0.5f;
}

// Stores each entry as its distance from the row's best in units of one shared step, so a table
// sum is about base + delta * (sum of entries). row_best must be the extreme of its row, the
// largest if toward_larger and else the smallest, because the absolute value drops the sign. With
// M = 32 the cap is 2047; a range of 20.47 gives a step of 0.01, and an entry 0.5 from its best
// becomes 50.
void quantize_rows(const float* rows, const float* row_best, int32_t subspaces, bool toward_larger,
                   QuantizedTables* out) {
    const size_t m_count = static_cast<size_t>(subspaces);
    const double cap = std::floor(65535.0 / subspaces);  // M * cap <= 65535: the u16 sums never saturate
    // The widest row sets the step for all rows, since the scorer applies a single delta to the
    // summed entries. If every entry equals its row's best the range is 0, and a step of 1 avoids
    // dividing zero by zero.
    double range = 0.0;
    for (size_t m = 0; m < m_count; ++m)
        for (size_t c = 0; c < kCentroids; ++c)
            range = std::max(range, std::fabs(static_cast<double>(rows[m * kCentroids + c]) - row_best[m]));
    // Entries are rounded with the float step the scorer multiplies by, not a double one.
    const float step_f32 = range > 0.0 ? static_cast<float>(range / cap) : 1.0f;
    const double step = step_f32;
    out->entries.resize(m_count * kCentroids);
    double base = 0.0;
    for (size_t m = 0; m < m_count; ++m) {
        // Sums the bests in double and narrows once at the end, so float error does not build up
        // over the subspaces.
        base += row_best[m];
        for (size_t c = 0; c < kCentroids; ++c) {
            const double away = std::fabs(static_cast<double>(rows[m * kCentroids + c]) - row_best[m]);
            out->entries[m * kCentroids + c] = static_cast<uint16_t>(std::min(cap, std::nearbyint(away / step)));
        }
    }
    out->step = step_f32;
    // Moving away from a largest entry lowers the sum and moving away from a smallest one raises
    // it, which is the sign lost in the entries.
    out->delta = toward_larger ? -out->step : out->step;
    out->base = static_cast<float>(base);
}

PqSearcher::PqSearcher(const PqCodebook& codebook, const PqCodes& codes, Metric metric)
    : codebook_(codebook), codes_(codes), metric_(metric) {
    // Only cosine needs the centroid magnitudes. They do not depend on the query, so they are
    // computed and quantized once here and shared by all scans.
    if (metric_ != Metric::cosine) return;
    const int32_t m_count = codebook_.subspaces;
    magnitudes_.resize(static_cast<size_t>(m_count) * kCentroids);
    std::vector<float> smallest(static_cast<size_t>(m_count));
    for (int32_t m = 0; m < m_count; ++m) {
        const float* book = codebook_.subspace(m);
        float* row = magnitudes_.data() + static_cast<size_t>(m) * kCentroids;
        for (int32_t c = 0; c < kCentroids; ++c)
            row[c] = dot_product_f32(512, book, c * codebook_.sub_dim, book, c * codebook_.sub_dim, codebook_.sub_dim);
        // The smallest magnitude is the row's origin, which matches the false passed for
        // toward_larger below.
        smallest[static_cast<size_t>(m)] = *std::min_element(row, row + kCentroids);
    }
    quantize_rows(magnitudes_.data(), smallest.data(), m_count, false, &quantized_magnitudes_);
}

// The scans write to the scratch and not to the searcher, so concurrent queries each need a
// scratch of their own. The u16 entries are sized later, by quantize_rows.
QueryScratch PqSearcher::make_scratch() const {
    QueryScratch s;
    s.table.resize(static_cast<size_t>(codebook_.subspaces) * kCentroids);
    s.best.resize(static_cast<size_t>(codebook_.subspaces));
    return s;
}

// Row m covers the slice of the query that starts at m * d: with d = 4, row 3 reads elements 12 to
// 15. Only the float table is refreshed; best and quantized keep what an earlier query left.
void PqSearcher::build_table(const float* query, QueryScratch* s) const {
    const int32_t d = codebook_.sub_dim;
    for (int32_t m = 0; m < codebook_.subspaces; ++m) {
        if (metric_ == Metric::l2)
            calculate_partial_sums_euclidean_f32_512(codebook_.subspace(m), m, d, kCentroids, query, m * d,
                                                     s->table.data());
        else
            calculate_partial_sums_dot_f32_512(codebook_.subspace(m), m, d, kCentroids, query, m * d, s->table.data());
    }
}

// Must run for a query before score_block, which reads the u16 tables. It refreshes the float
// table as well, because the entries are derived from it.
void PqSearcher::build_quantized(const float* query, QueryScratch* s) const {
    const int32_t d = codebook_.sub_dim;
    for (int32_t m = 0; m < codebook_.subspaces; ++m) {
        if (metric_ == Metric::l2)
            calculate_partial_sums_best_euclidean_f32_512(codebook_.subspace(m), m, d, kCentroids, query, m * d,
                                                          s->table.data(), s->best.data());
        else
            calculate_partial_sums_best_dot_f32_512(codebook_.subspace(m), m, d, kCentroids, query, m * d,
                                                    s->table.data(), s->best.data());
    }
    quantize_rows(s->table.data(), s->best.data(), codebook_.subspaces, metric_ != Metric::l2, &s->quantized);
}

// The scratch must hold the table of the query in question. For cosine this is the plain dot
// product, without the magnitudes.
float PqSearcher::table_sum(size_t id, const QueryScratch& s) const {
    return assemble_and_sum_f32_512(s.table.data(), kCentroids, codes_.code_array(id), 0, codebook_.subspaces);
}

void PqSearcher::scan_assemble(const float* query, float query_magnitude_squared, QueryScratch* s, TopK* top) const {
    build_table(query, s);
    const int32_t m_count = codebook_.subspaces;
    const float* table = s->table.data();
    const size_t n = static_cast<size_t>(codes_.count);
    // Each code array is passed as its own pointer with offset 0, so no int32 offset grows with the set.
    switch (metric_) {
        case Metric::l2:
            for (size_t i = 0; i < n; ++i)
                top->push(assemble_and_sum_f32_512(table, kCentroids, codes_.code_array(i), 0, m_count),
                          static_cast<int32_t>(i));
            break;
        case Metric::dot:
            for (size_t i = 0; i < n; ++i)
                top->push(-assemble_and_sum_f32_512(table, kCentroids, codes_.code_array(i), 0, m_count),
                          static_cast<int32_t>(i));
            break;
        case Metric::cosine:
            for (size_t i = 0; i < n; ++i)
                top->push(-pq_decoded_cosine_similarity_f32_512(codes_.code_array(i), 0, m_count, kCentroids, table,
                                                                magnitudes_.data(), query_magnitude_squared),
                          static_cast<int32_t>(i));
            break;
    }
}

// Leaves the block's scores in s->scores, overwriting those of the previous block, so they must be
// used before the next call. The query magnitude matters for cosine only.
void PqSearcher::score_block(size_t b, float query_magnitude_squared, QueryScratch* s) const {
    const QuantizedTables& q = s->quantized;
    const uint8_t* block = codes_.block(b);
    switch (metric_) {
        case Metric::l2:
            bulk_quantized_shuffle_euclidean_f32_512(block, codebook_.subspaces, q.entries.data(), s->scores, q.delta,
                                                     q.base);
            break;
        case Metric::dot:
            bulk_quantized_shuffle_dot_f32_512(block, codebook_.subspaces, q.entries.data(), s->scores, q.delta, q.base);
            break;
        case Metric::cosine:
            bulk_quantized_shuffle_cosine_f32_512(block, codebook_.subspaces, q.entries.data(),
                                                  quantized_magnitudes_.entries.data(), s->scores, q.delta, q.base,
                                                  quantized_magnitudes_.delta, quantized_magnitudes_.base,
                                                  query_magnitude_squared);
            break;
    }
}

void PqSearcher::scan_bulk(const float* query, float query_magnitude_squared, QueryScratch* s, TopK* top) const {
    build_quantized(query, s);
    const size_t blocks = static_cast<size_t>(codes_.block_count());
    const size_t n = static_cast<size_t>(codes_.count);
    // Every score grows with similarity (the l2 score is ~1 / (distance + 1)); the padding of the last
    // block is scored and dropped.
    for (size_t b = 0; b < blocks; ++b) {
        score_block(b, query_magnitude_squared, s);
        const size_t first = b * kBlockNeighbours;
        // With 100 codes in blocks of 32, the fourth block starts at 96 and has 4 valid scores.
        // The subtraction is unsigned, so every block must start below the code count.
        const size_t valid = std::min<size_t>(kBlockNeighbours, n - first);
        for (size_t j = 0; j < valid; ++j) top->push(-s->scores[j], static_cast<int32_t>(first + j));
    }
}

// Ignores the approximate keys in the candidates and ranks them again by the scorer's exact key.
// With fewer results than k, the rest of out is left unwritten, so the caller must have filled it
// beforehand if it reads all k.
void rerank(const ExactScorer& scorer, const float* query, float query_magnitude_squared,
            const std::vector<std::pair<float, int32_t>>& candidates, int32_t k, int32_t* out) {
    TopK top(static_cast<size_t>(k));
    for (const auto& c : candidates) top.push(scorer.key(query, query_magnitude_squared, c.second), c.second);
    const auto best = top.sorted();
    for (size_t i = 0; i < best.size(); ++i) out[i] = best[i].second;
}

QuantizationCheck check_quantization(const PqSearcher& searcher, const Matrix& queries, size_t query_count,
                                     Metric metric) {
    QuantizationCheck check;
    // Cosine returns the default result, because its bulk score cannot be turned back into a table
    // sum.
    if (metric == Metric::cosine) return check;
    QueryScratch bulk = searcher.make_scratch();
    // A separate scratch keeps the reference sums on the table from the plain kernels, so a
    // difference between the two table builders shows up as error too.
    QueryScratch plain = searcher.make_scratch();
    const size_t n = std::min(static_cast<size_t>(queries.rows), query_count);
    for (size_t q = 0; q < n; ++q) {
        searcher.build_quantized(queries.row(q), &bulk);
        searcher.build_table(queries.row(q), &plain);
        const double bound = bulk.quantized.error_bound();
        check.step = std::max(check.step, static_cast<double>(bulk.quantized.step));
        check.bound = std::max(check.bound, bound);
        // Float rounding of the table sums and of the scorer's transform: a few units in the last place
        // of the largest term magnitude per subspace.
        double magnitude = 0.0;
        for (float best : bulk.best) magnitude += std::fabs(static_cast<double>(best));
        // Adds the largest total the u16 entries can contribute. As bound is M * step / 2, this
        // equals M * cap * step, or 65504 steps for M = 32.
        magnitude += bound * 2.0 * std::floor(65535.0 / searcher.subspaces());
        const double float_rounding = 4.0 * searcher.subspaces() * std::ldexp(magnitude + 1.0, -24);
        const size_t count = searcher.candidate_count();
        for (size_t b = 0, first = 0; first < count; ++b, first += kBlockNeighbours) {
            // The zero query magnitude has no effect, since cosine returned above.
            searcher.score_block(b, 0.0f, &bulk);
            const size_t valid = std::min<size_t>(kBlockNeighbours, count - first);
            for (size_t j = 0; j < valid; ++j) {
                const double score = bulk.scores[j];
                // Invert the final transform: (v + 1) * 0.5 for dot, ~1 / (v + 1) for l2, whose 14-bit
                // reciprocal adds a relative error below 2^-14 of v + 1.
                const double v = metric == Metric::dot ? 2.0 * score - 1.0 : 1.0 / score - 1.0;
                const double sum = searcher.table_sum(first + j, plain);
                const double error = std::fabs(v - sum);
                // The l2 allowance is 2^-13 of the sum plus 1, twice the reciprocal's stated
                // error: for a sum of 3 it is 4 / 8192, about 0.0005.
                const double rounding =
                    float_rounding + (metric == Metric::l2 ? std::ldexp(std::fabs(sum) + 1.0, -13) : 0.0);
                check.max_error = std::max(check.max_error, error);
                // The excess is signed: negative while the error stays within the bound and the
                // rounding allowance, positive once it goes past them.
                check.max_excess = std::max(check.max_excess, error - (bound + rounding));
                ++check.compared;
            }
        }
    }
    return check;
}

}  // namespace ostrel_search
