/*
 * Scores a query against PQ codes: a table of 256 partial sums per subspace is built for the
 * query, and a candidate's score comes from the entries its code bytes pick. The assemble scan
 * works on the floats; the bulk scan first rounds them to u16 entries and scores 32 vectors at a
 * time. Both turn scores into keys where smaller is better and feed a TopK. The tables live in the
 * caller's scratch, so a builder must run before anything that reads them.
 */
#include "pq_search.h"

#include <algorithm>
#include <cmath>

namespace ostrel_search {

// Each entry is off by at most half a step and a candidate adds one entry per subspace, so the
// errors add up to M * step / 2 at worst: 32 subspaces at step 0.01 give 0.16. Float rounding is
// not included.
float QuantizedTables::error_bound() const {
    return static_cast<float>(entries.size() / kCentroids) * step * 0.5f;
}

// Each row stores distances from its own best entry and all rows share one step, so a table sum is
// recovered as base + delta * (sum of the picked entries). The distances carry no sign, so
// row_best must be each row's largest entry when toward_larger is set and its smallest otherwise.
void quantize_rows(const float* rows, const float* row_best, int32_t subspaces, bool toward_larger,
                   QuantizedTables* out) {
    const size_t m_count = static_cast<size_t>(subspaces);
    // For 32 subspaces the cap is 2047, and 32 * 2047 = 65504 still fits a u16. A range of 20.47
    // then gives step 0.01, so an entry 5.0 away from its row's best is stored as 500.
    const double cap = std::floor(65535.0 / subspaces);  // M * cap <= 65535: the u16 sums never saturate
    double range = 0.0;
    for (size_t m = 0; m < m_count; ++m)
        for (size_t c = 0; c < kCentroids; ++c)
            range = std::max(range, std::fabs(static_cast<double>(rows[m * kCentroids + c]) - row_best[m]));
    // Entries are rounded with the float step the scorer multiplies by, not a double one.
    const float step_f32 = range > 0.0 ? static_cast<float>(range / cap) : 1.0f;
    // When every entry equals its row's best the step is 1, which makes the quotients 0 instead of
    // 0 / 0.
    const double step = step_f32;
    out->entries.resize(m_count * kCentroids);
    double base = 0.0;
    for (size_t m = 0; m < m_count; ++m) {
        base += row_best[m];
        for (size_t c = 0; c < kCentroids; ++c) {
            const double away = std::fabs(static_cast<double>(rows[m * kCentroids + c]) - row_best[m]);
            // nearbyint(away / step) without a library call: adding and removing 2^52 rounds a double in
            // [0, 2^52) half to even, exactly. A NaN quotient (an overflowed row) fails the compare and
            // takes the cap, as does any quotient at or above it.
            const double rounded = (away / step + 0x1p52) - 0x1p52;
            out->entries[m * kCentroids + c] = static_cast<uint16_t>(rounded < cap ? rounded : cap);
        }
    }
    out->step = step_f32;
    out->delta = toward_larger ? -out->step : out->step;
    out->base = static_cast<float>(base);
    // The base is tested too because std::max drops a NaN distance: a row whose entries and best
    // are all the same infinity yields only NaN and leaves range untouched, yet base is no longer
    // finite.
    out->finite = std::isfinite(range) && std::isfinite(out->step) && std::isfinite(out->base);
}

PqSearcher::PqSearcher(const PqCodebook& codebook, const PqCodes& codes, const ExactScorer& scorer)
    : codebook_(codebook),
      codes_(codes),
      kernels_(scorer.kernels()),
      library_(scorer.library()),
      base_magnitudes_(scorer.base_magnitudes()) {
    for (int32_t m = 0; m < codebook_.subspaces; ++m) books_.push_back(codebook_.subspace(m));
    if (!kernels_.normalized) return;
    const int32_t m_count = codebook_.subspaces;
    const int32_t d = codebook_.sub_dim;
    magnitudes_.resize(static_cast<size_t>(m_count) * kCentroids);
    std::vector<float> smallest(static_cast<size_t>(m_count));
    for (int32_t m = 0; m < m_count; ++m) {
        const float* book = codebook_.subspace(m);
        float* row = magnitudes_.data() + static_cast<size_t>(m) * kCentroids;
        for (int32_t c = 0; c < kCentroids; ++c)
            library_.dot_many(512, book + c * d, 0, 1, book + c * d, 0, 1, d, &row[c], 1);
        smallest[static_cast<size_t>(m)] = *std::min_element(row, row + kCentroids);
    }
    // Magnitudes count upward from each row's smallest entry and get a step of their own. They
    // depend on no query, so this one table serves every scan.
    quantize_rows(magnitudes_.data(), smallest.data(), m_count, false, &quantized_magnitudes_);
    if (!quantized_magnitudes_.finite) non_finite_step_.store(true);
}

QueryScratch PqSearcher::make_scratch() const {
    QueryScratch s;
    s.table.resize(static_cast<size_t>(codebook_.subspaces) * kCentroids);
    s.best.resize(static_cast<size_t>(codebook_.subspaces));
    s.scores.resize(kScanChunk);
    return s;
}

void PqSearcher::note_table(const QueryScratch& s) const {
    if (!std::all_of(s.table.begin(), s.table.end(), [](float t) { return std::isfinite(t); }))
        non_finite_table_.store(true, std::memory_order_relaxed);
}

void PqSearcher::build_table(const float* query, QueryScratch* s) const {
    (library_.*kernels_.table)(books_.data(), codebook_.subspaces, codebook_.sub_dim, kCentroids, query,
                               s->table.data(), nullptr);
    note_table(*s);
}

// The best entries must come from the same call as the table, since quantize_rows takes them as
// the rows' origins: the largest for a similarity, the smallest for a distance.
void PqSearcher::build_quantized(const float* query, QueryScratch* s) const {
    (library_.*kernels_.table)(books_.data(), codebook_.subspaces, codebook_.sub_dim, kCentroids, query,
                               s->table.data(), s->best.data());
    note_table(*s);
    quantize_rows(s->table.data(), s->best.data(), codebook_.subspaces, kernels_.similarity, &s->quantized);
    if (!s->quantized.finite) non_finite_step_.store(true, std::memory_order_relaxed);
}

float PqSearcher::table_sum(size_t id, const QueryScratch& s) const {
    const AssembleInput in{s.table.data(), nullptr, 0.0f, codebook_.subspaces};
    float sum;
    table_sums_many(library_, in, codes_.code_array(id), codebook_.subspaces, 1, &sum);
    return sum;
}

void PqSearcher::push_no_keys(TopK* top) const {
    for (size_t i = 0; i < candidate_count(); ++i) top->push(kNoKey, static_cast<int32_t>(i));
}

void PqSearcher::scan_assemble(const float* query, float query_magnitude_squared, QueryScratch* s, TopK* top) const {
    if (no_keys(query_magnitude_squared)) return push_no_keys(top);
    build_table(query, s);
    const AssembleInput in{s->table.data(), magnitudes_.data(), query_magnitude_squared, codebook_.subspaces};
    // A TopK prefers smaller keys, so a dot product of 3.5 becomes -3.5 while a squared distance
    // of 2 stays 2.
    const float sign = kernels_.similarity ? -1.0f : 1.0f;
    const size_t n = candidate_count();
    for (size_t first = 0; first < n; first += kScanChunk) {
        const size_t count = std::min(kScanChunk, n - first);
        kernels_.assemble_many(library_, in, codes_.code_array(first), codebook_.subspaces,
                               static_cast<int64_t>(count), s->scores.data());
        const float* scores = s->scores.data();
        top->push_in_id_order(count, first,
                              [&](size_t j) { return has_key(first + j) ? sign * scores[j] : kNoKey; });
    }
}

// The result points into s and quantized_magnitudes_, so it must not be used after the scratch is
// rebuilt. Fields are set by position and must follow BulkInput's order.
BulkInput PqSearcher::bulk_input(float query_magnitude_squared, const QueryScratch& s) const {
    const QuantizedTables& q = s.quantized;
    return {q.entries.data(),
            q.delta,
            q.base,
            quantized_magnitudes_.entries.data(),
            quantized_magnitudes_.delta,
            quantized_magnitudes_.base,
            query_magnitude_squared,
            codebook_.subspaces};
}

// Needs build_quantized on s first. It fills 32 scores, padding included; the stride is 0 because
// no second block follows.
void PqSearcher::score_block(size_t b, float query_magnitude_squared, QueryScratch* s) const {
    kernels_.bulk_many(library_, bulk_input(query_magnitude_squared, *s), codes_.block(b), 0, 1, s->scores.data());
}

void PqSearcher::scan_bulk(const float* query, float query_magnitude_squared, QueryScratch* s, TopK* top) const {
    if (no_keys(query_magnitude_squared)) return push_no_keys(top);
    build_quantized(query, s);
    const BulkInput in = bulk_input(query_magnitude_squared, *s);
    const size_t n = candidate_count();
    const size_t blocks = static_cast<size_t>(codes_.block_count());
    const int64_t block_stride = static_cast<int64_t>(codebook_.subspaces) * kBlockNeighbours;
    constexpr size_t kChunkBlocks = kScanChunk / kBlockNeighbours;
    // Every bulk score grows with similarity; the padding of the last block is scored and dropped.
    for (size_t b = 0; b < blocks; b += kChunkBlocks) {
        const size_t count = std::min(kChunkBlocks, blocks - b);
        kernels_.bulk_many(library_, in, codes_.block(b), block_stride, static_cast<int64_t>(count), s->scores.data());
        const size_t first = b * kBlockNeighbours;
        // 70 vectors occupy 3 blocks with 96 slots; taken in one chunk, 70 scores are valid and
        // the 26 from padding never reach the TopK, where they would name ids past the end.
        const size_t valid = std::min(count * kBlockNeighbours, n - first);
        const float* scores = s->scores.data();
        top->push_in_id_order(valid, first, [&](size_t j) { return has_key(first + j) ? -scores[j] : kNoKey; });
    }
}

CandidateList rerank_best(const ExactScorer& scorer, const float* query, float query_magnitude_squared,
                          const CandidateList& candidates, RerankScratch* s) {
    s->ids.resize(candidates.size());
    s->keys.resize(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) s->ids[i] = candidates[i].second;
    scorer.keys_of_ids(query, query_magnitude_squared, s->ids.data(), static_cast<int64_t>(s->ids.size()),
                       s->keys.data());
    // The scan's keys are dropped, as approximate and exact keys do not compare. Candidates arrive
    // in key order rather than id order, hence the plain push below.
    s->top.clear();
    for (size_t i = 0; i < candidates.size(); ++i) s->top.push(s->keys[i], candidates[i].second);
    return s->top.sorted();
}

namespace {

// Float rounding of the table sums and of the scorer's transform for one query: a few units in the
// last place of the largest term magnitude per subspace.
double rounding_allowance(const PqSearcher& searcher, const QueryScratch& bulk, double bound) {
    double magnitude = 0.0;
    for (float best : bulk.best) magnitude += std::fabs(static_cast<double>(best));
    // bound * 2 * cap equals M * step * cap, the furthest a decoded sum can lie from the base.
    // With 32 subspaces and bound 0.16 that is 655.04; if the bests add 100, the allowance is
    // about 0.0058.
    magnitude += bound * 2.0 * std::floor(65535.0 / searcher.subspaces());
    return 4.0 * searcher.subspaces() * std::ldexp(magnitude + 1.0, -24);
}

}  // namespace

QuantizationCheck check_quantization(const PqSearcher& searcher, const Matrix& queries, size_t query_count) {
    QuantizationCheck check;
    const MetricKernels& kernels = searcher.kernels();
    if (kernels.bulk_value == nullptr) return check;
    QueryScratch bulk = searcher.make_scratch();
    QueryScratch plain = searcher.make_scratch();
    const size_t n = std::min(static_cast<size_t>(queries.rows), query_count);
    const size_t count = searcher.candidate_count();
    for (size_t q = 0; q < n; ++q) {
        searcher.build_quantized(queries.row(q), &bulk);
        searcher.build_table(queries.row(q), &plain);
        const double bound = bulk.quantized.error_bound();
        check.step = std::max(check.step, static_cast<double>(bulk.quantized.step));
        check.bound = std::max(check.bound, bound);
        const double float_rounding = rounding_allowance(searcher, bulk, bound);
        for (size_t b = 0, first = 0; first < count; ++b, first += kBlockNeighbours) {
            searcher.score_block(b, 0.0f, &bulk);
            const size_t valid = std::min<size_t>(kBlockNeighbours, count - first);
            for (size_t j = 0; j < valid; ++j) {
                const double v = kernels.bulk_value(bulk.scores[j]);
                const double sum = searcher.table_sum(first + j, plain);
                const double error = std::fabs(v - sum);
                // An approximate reciprocal of p bits adds a relative error below 2^-p of v + 1.
                const double allowance =
                    float_rounding +
                    (kernels.reciprocal_bits > 0 ? std::ldexp(std::fabs(sum) + 1.0, 1 - kernels.reciprocal_bits) : 0.0);
                // Negative while the error stays within its limits: 0.12 against a bound of 0.16
                // and an allowance of 0.01 gives -0.05.
                const double excess = error - (bound + allowance);
                // Recorded separately because the max below drops a NaN error.
                check.finite = check.finite && std::isfinite(error) && std::isfinite(bound + allowance);
                check.max_error = std::max(check.max_error, error);
                // The first comparison always sets the record, so a largest excess below zero is
                // reported as such.
                if (check.compared == 0 || excess > check.max_excess) {
                    check.max_excess = excess;
                    check.worst.error = error;
                    check.worst.bound = bound;
                    check.worst.allowance = allowance;
                }
                ++check.compared;
            }
        }
    }
    return check;
}

}  // namespace ostrel_search
