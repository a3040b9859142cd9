/*
 * Exact nearest-neighbour search over vectors held in a narrow element type (half floats, bytes or
 * packed bits). A scorer holds or borrows the rows and queries, computes squared magnitudes when
 * the metric is normalized, fills a tile of raw scores for a block of queries against a chunk of
 * rows, then turns one query's slice of that tile into double keys where smaller is better. The
 * search cuts the base into chunks and repeats these two steps, keeping the k best per query.
 * Packed bits take their own loop, split by queries; the other types go through the chunked search
 * shared by template.
 */
#include "typed_exact.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <ostrel_simd_ext.h>

#include "exact.h"
#include "topk.h"

namespace ostrel_search {
// Builds the scorer from float32 matrices by converting them. The converted data lives in the
// scorer's own vectors, and base_ and queries_ are untyped pointers that later code casts back
// according to type_.
TypedScorer::TypedScorer(ElementType type, Metric metric, int32_t preferred_width, const Matrix& base,
                         const Matrix& queries, const std::string& base_source, const std::string& query_source)
    : type_(type), metric_(metric), similarity_(kernels_of(metric).similarity), normalized_(kernels_of(metric).normalized),
      width_(preferred_width), dim_(base.dim), base_rows_(base.rows), query_count_(queries.rows) {
#if !OSTREL_SEARCH_HAVE_EXT
    (void)base_source;
    (void)query_source;
    throw std::runtime_error("typed element types need the ext library, which this build lacks");
#else
    switch (type) {
        case ElementType::f32:
            throw std::logic_error("TypedScorer: f32 is the float32 scorer's");
        case ElementType::f16:
        case ElementType::bf16:
            base_halves_.resize(base.data.size());
            for (size_t i = 0; i < base_halves_.size(); ++i) {
                base_halves_[i] = type == ElementType::f16 ? f16_from_f32(base.data[i]) : bf16_from_f32(base.data[i]);
                const uint32_t infinity = type == ElementType::f16 ? 0x7c00u : 0x7f80u;
                // Counts values that were finite in float32 but became infinite. The mask 0x7fff
                // drops the sign, so f16 negative infinity, 0xfc00, also matches 0x7c00; an input
                // that was already infinite is not counted.
                if ((base_halves_[i] & 0x7fffu) == infinity && std::isfinite(base.data[i])) ++overflowed_;
            }
            base_ = base_halves_.data();
            // This borrows the caller's matrix instead of copying it, so for f16 and bf16 the
            // queries must outlive the scorer, while the base has its own converted copy.
            queries_ = queries.data.data();  // scored as they are
            break;
        case ElementType::u8:
            base_bytes_ = u8_from_f32(base, base_source);
            query_bytes_ = u8_from_f32(queries, query_source);
            break;
        case ElementType::i8: {
            // One scale is derived from base and queries together, so equal values quantize alike
            // on both sides and their differences and products stay comparable.
            i8_scale_ = ostrel_search::i8_scale(base, queries);
            const std::vector<int8_t> b = i8_from_f32(base, i8_scale_), q = i8_from_f32(queries, i8_scale_);
            // Signed bytes are stored by bit pattern in the same vectors as u8; scores_many and
            // row_magnitudes read them back as int8_t, so -1 is kept as 255 and returns as -1.
            base_bytes_.assign(reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(b.data()) + b.size());
            query_bytes_.assign(reinterpret_cast<const uint8_t*>(q.data()), reinterpret_cast<const uint8_t*>(q.data()) + q.size());
            break;
        }
        case ElementType::b1: {
            // Queries are packed against the base's column means, not their own, so that a given
            // bit has the same meaning in a query and in a row and their Hamming distance compares
            // like with like.
            const std::vector<double> mean = column_means(base);
            base_bytes_ = b1_from_f32(base, mean);
            query_bytes_ = b1_from_f32(queries, mean);
            break;
        }
    }
    // The pointers are taken after the byte vectors have been filled, since filling them can move
    // their storage.
    if (type != ElementType::f16 && type != ElementType::bf16) {
        base_ = base_bytes_.data();
        queries_ = query_bytes_.data();
    }
    // Both magnitude steps read base_ or queries_, so they must follow the assignments above. For
    // b1 they leave the vectors empty, because its keys use no magnitudes.
    if (normalized_) base_magnitudes_ = row_magnitudes(type, width_, dim_, base_, base_rows_);
    compute_query_magnitudes();
#endif
}

// Wraps rows and queries that are already in their scoring form: both are borrowed and must
// outlive the scorer. For f16 and bf16 that means half-width rows but float32 queries. Only the
// base magnitudes are taken over, by move.
TypedScorer::TypedScorer(ElementType type, Metric metric, int32_t preferred_width, int32_t dim, const void* rows,
                         int32_t row_count, const void* queries, int32_t query_count,
                         std::vector<double> base_magnitudes)
    : type_(type), metric_(metric), similarity_(kernels_of(metric).similarity), normalized_(kernels_of(metric).normalized),
      width_(preferred_width), dim_(dim), base_rows_(row_count), query_count_(query_count), base_(rows),
      queries_(queries), base_magnitudes_(std::move(base_magnitudes)) {
#if !OSTREL_SEARCH_HAVE_EXT
    throw std::runtime_error("typed element types need the ext library, which this build lacks");
#else
    if (type == ElementType::f32) throw std::logic_error("TypedScorer: f32 is the float32 scorer's");
    const bool has_magnitudes = normalized_ && type != ElementType::b1;
    // Magnitudes must be given exactly when push_keys will read them: 1000 u8 rows under the
    // cosine need 1000 values, while the same rows under l2, or b1 rows under any metric, need an
    // empty vector.
    if (base_magnitudes_.size() != (has_magnitudes ? static_cast<size_t>(row_count) : 0))
        throw std::logic_error("TypedScorer: base magnitudes do not match the rows");
    compute_query_magnitudes();
#endif
}

// Squared magnitude of each row, in row order, as the dot product of the row with itself; the
// square root is left to push_keys. Rows are contiguous, dim elements apart.
std::vector<double> TypedScorer::row_magnitudes(ElementType type, int32_t preferred_width, int32_t dim,
                                                const void* rows, int32_t count) {
    std::vector<double> out;
#if OSTREL_SEARCH_HAVE_EXT
    const size_t d = static_cast<size_t>(dim);
    for (int32_t r = 0; r < count; ++r) {
        const size_t at = static_cast<size_t>(r) * d;
        switch (type) {
            case ElementType::f16:
            case ElementType::bf16: {
                // The float32 dot product of the widened row with itself.
                const uint16_t* row = static_cast<const uint16_t*>(rows) + at;
                out.push_back(type == ElementType::f16 ? ostrel_dot_product_f16(preferred_width, row, 0, row, 0, dim)
                                                       : ostrel_dot_product_bf16(preferred_width, row, 0, row, 0, dim));
                break;
            }
            case ElementType::u8: {  // exact, as a double
                const uint8_t* row = static_cast<const uint8_t*>(rows) + at;
                // The conversion loses nothing: 784 values of 255 sum to 65025 x 784 = 50,979,600,
                // and even the largest int32 dim stays below 2^53, up to which a double holds
                // every integer.
                out.push_back(static_cast<double>(ostrel_dot_product_u8(row, 0, row, 0, dim)));
                break;
            }
            case ElementType::i8: {
                const int8_t* row = static_cast<const int8_t*>(rows) + at;
                out.push_back(static_cast<double>(ostrel_dot_product_i8(row, 0, row, 0, dim)));
                break;
            }
            case ElementType::f32:
            case ElementType::b1:
                // Returns empty at the first row; the constructor taking ready-made rows expects
                // just that for b1.
                return {};
        }
    }
#else
    (void)type, (void)preferred_width, (void)dim, (void)rows, (void)count;
#endif
    return out;
}

// Needs queries_, type_ and the dimensions set. Byte queries share the base's format and so its
// routine; half-float types cannot, because their queries are float32 and row_magnitudes would
// read them as 16-bit values.
void TypedScorer::compute_query_magnitudes() {
#if OSTREL_SEARCH_HAVE_EXT
    if (!normalized_) return;
    const size_t d = static_cast<size_t>(dim_);
    if (type_ == ElementType::u8 || type_ == ElementType::i8) {
        query_magnitudes_ = row_magnitudes(type_, width_, dim_, queries_, query_count_);
    } else if (type_ == ElementType::f16 || type_ == ElementType::bf16) {
        const float* q = static_cast<const float*>(queries_);
        for (int32_t r = 0; r < query_count_; ++r) {
            float m;
            const float* row = q + static_cast<size_t>(r) * d;
            // The many-to-many kernel used for a single pair, the row with itself, so both counts
            // are 1 and the output is one float. Widening it to double is exact, which lets
            // push_keys narrow it back unchanged.
            ostrel_dot_product_f32_many(width_, row, 0, 1, row, 0, 1, dim_, &m, 1);
            query_magnitudes_.push_back(m);
        }
    }
#endif
}

// The cosine is reported as the dot product kernel plus a sqrt, since the division by the
// magnitudes happens in push_keys. Under b1 the metric does not change the kernel.
std::string TypedScorer::kernel() const {
    if (type_ == ElementType::b1) return "ostrel_hamming_b1_many";
    return std::string("ostrel_") + (metric_ == Metric::l2 ? "euclidean_" : "dot_product_") + element_type_name(type_) +
           "_many" + (normalized_ ? ", sqrt" : "");
}

// Scores n consecutive queries against rows first to first + rows - 1. The score of query + i with
// row first + j lands at i * stride + j, so rows must not exceed stride. With a stride of 256, the
// third query's scores start at 512, even when a short last chunk fills just part of each line.
void TypedScorer::scores_many(size_t query, size_t n, int32_t first, int32_t rows, int64_t stride, Tile* t) const {
#if OSTREL_SEARCH_HAVE_EXT
    const size_t need = n * static_cast<size_t>(stride);
    const bool l2 = metric_ == Metric::l2;
    // These two offsets count elements, which fits the one-value-per-element types; the b1 branch
    // works out its own offsets in bytes.
    const size_t row0 = static_cast<size_t>(first) * static_cast<size_t>(dim_);
    const size_t query0 = query * static_cast<size_t>(dim_);
    switch (type_) {
        case ElementType::f32:
            break;
        case ElementType::f16:
        case ElementType::bf16: {
            // The buffer grows but never shrinks, so a tile reused from chunk to chunk soon stops
            // allocating. Stale scores beyond rows may remain in a line and must not be read.
            if (t->floats.size() < need) t->floats.resize(need);
            // Anything but l2 takes the dot product, the cosine included; its normalization
            // follows in push_keys.
            const auto many = type_ == ElementType::f16 ? (l2 ? ostrel_euclidean_f16_many : ostrel_dot_product_f16_many)
                                                        : (l2 ? ostrel_euclidean_bf16_many : ostrel_dot_product_bf16_many);
            many(width_, static_cast<const float*>(queries_) + query0, dim_, static_cast<int64_t>(n), static_cast<const uint16_t*>(base_) + row0, dim_, rows, dim_,
                 t->floats.data(), stride);
            break;
        }
        case ElementType::u8:
            if (t->ints.size() < need) t->ints.resize(need);
            (l2 ? ostrel_euclidean_u8_many : ostrel_dot_product_u8_many)(static_cast<const uint8_t*>(queries_) + query0, dim_,
                                                                           static_cast<int64_t>(n), static_cast<const uint8_t*>(base_) + row0,
                                                                           dim_, rows, dim_, t->ints.data(), stride);
            break;
        case ElementType::i8:
            if (t->ints.size() < need) t->ints.resize(need);
            (l2 ? ostrel_euclidean_i8_many : ostrel_dot_product_i8_many)(static_cast<const int8_t*>(queries_) + query0, dim_,
                                                                           static_cast<int64_t>(n), static_cast<const int8_t*>(base_) + row0,
                                                                           dim_, rows, dim_, t->ints.data(), stride);
            break;
        case ElementType::b1: {
            if (t->counts.size() < need) t->counts.resize(need);
            // Packed rows are addressed by bytes, while dim_ still tells the kernel the number of
            // bits: 784 bits fill 98 bytes.
            const int64_t bytes = row_bytes();
            ostrel_hamming_b1_many(static_cast<const uint8_t*>(queries_) + query * static_cast<size_t>(bytes), bytes, static_cast<int64_t>(n),
                                   static_cast<const uint8_t*>(base_) + static_cast<size_t>(first) * static_cast<size_t>(bytes), bytes,
                                   rows, dim_, t->counts.data(), stride);
            break;
        }
    }
#else
    (void)query, (void)n, (void)first, (void)rows, (void)stride, (void)t;
#endif
}

// Turns one query's line of the tile, starting at `at`, into keys and offers them to its list.
// Because push_in_id_order relies on rising ids, calls for the same list must come with rising
// `first`; otherwise an equal key with a smaller id could be dropped.
void TypedScorer::push_keys(const Tile& t, size_t at, size_t query, int32_t first, int32_t rows,
                            TopKOf<double>* top) const {
    const auto count = static_cast<size_t>(rows), begin = static_cast<size_t>(first);
    const auto push = [&](auto key) { top->push_in_id_order(count, begin, key); };
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    switch (type_) {
        case ElementType::f16:
        case ElementType::bf16: {
            // The float32 path's keys (ExactScorer::key_of_score), from the same float32 scores; the
            // magnitudes are float32 values held in double.
            const float* s = t.floats.data() + at;
            if (!normalized_) {
                // Negation makes the larger similarity the smaller key: dot products 3 and 5
                // become -3 and -5, and 5 ranks first.
                if (similarity_) push([&](size_t j) { return -static_cast<double>(s[j]); });
                else push([&](size_t j) { return static_cast<double>(s[j]); });
                return;
            }
            // The product, root and division are done in float32 on purpose: doing them in double
            // would round differently and could order near-equal candidates unlike the float32
            // path.
            const auto q = static_cast<float>(query_magnitudes_[query]);
            push([&](size_t j) {
                const auto b = static_cast<float>(base_magnitudes_[begin + j]);
                // A zero vector has no direction, so its key is NaN, which ranks after every
                // number and is kept only while numbers are too few to fill the list. Otherwise a
                // score of 6 with squared magnitudes 4 and 9 gives -6 / sqrt(36) = -1.
                return q == 0.0f || b == 0.0f ? kNaN : static_cast<double>(-s[j] / std::sqrt(q * b));
            });
            return;
        }
        case ElementType::u8:
        case ElementType::i8: {
            const int64_t* s = t.ints.data() + at;
            if (!normalized_) {
                if (similarity_) push([&](size_t j) { return -static_cast<double>(s[j]); });
                else push([&](size_t j) { return static_cast<double>(s[j]); });
                return;
            }
            const double q = query_magnitudes_[query];
            push([&](size_t j) {
                const double b = base_magnitudes_[begin + j];
                // Double is used here because integer magnitudes soon pass 2^24, beyond which
                // float32 cannot hold every integer; the 50,979,600 of a full 784-byte row is one
                // such value.
                return q == 0.0 || b == 0.0 ? kNaN : -static_cast<double>(s[j]) / std::sqrt(q * b);
            });
            return;
        }
        case ElementType::b1: {
            const uint64_t* s = t.counts.data() + at;
            // The count of differing bits is already smaller-is-better and is used under every
            // metric. Counts are small integers, so ties are common and the smaller id decides
            // them.
            push([&](size_t j) { return static_cast<double>(s[j]); });
            return;
        }
        case ElementType::f32:
            return;
    }
}

namespace {

// b1: queries split across the threads in blocks of kB1QueryBlock, each block scanning every row in id
// order with one list per query. The packed rows are small enough to stay in cache (60,000 rows of 784
// bits: 5.9 MB), and at a rerank depth (k of 100 or more) a list per thread per query would admit many
// more candidates and cost a merge of threads x k entries per query (measured at k = 500 on 15 threads:
// 2.6 times the time).
constexpr size_t kB1QueryBlock = 12;

// Expects out and keys already sized and filled by typed_exact_search. A block writes just the
// result lines of its own queries, so the threads need neither a lock nor a merge.
Timing search_by_query_blocks(const TypedScorer& scorer, int32_t k, int32_t chunk_rows, int threads, Neighbours* out,
                              std::vector<double>* keys, bool quiet, const char* label) {
    const size_t kk = static_cast<size_t>(k), query_count = static_cast<size_t>(scorer.query_count());
    Progress progress(label, query_count, quiet);
    return parallel_for(
        query_count, kB1QueryBlock, threads,
        [&](size_t begin, size_t end, int) {
            TypedScorer::Tile tile;
            std::vector<TopKOf<double>> top(end - begin, TopKOf<double>(kk));
            // The rising `first` gives push_keys the id order it needs. 1000 rows in chunks of 256
            // are scored as 256, 256, 256 and 232, with the stride staying at 256.
            for (int32_t first = 0; first < scorer.base_count(); first += chunk_rows) {
                const int32_t rows = std::min(chunk_rows, scorer.base_count() - first);
                scorer.scores_many(begin, end - begin, first, rows, chunk_rows, &tile);
                for (size_t i = 0; i < end - begin; ++i)
                    scorer.push_keys(tile, i * static_cast<size_t>(chunk_rows), begin + i, first, rows, &top[i]);
            }
            for (size_t i = 0; i < end - begin; ++i) {
                const CandidateListOf<double> best = top[i].sorted();
                // With fewer than k rows the list is short, and the places after it keep the -1
                // and NaN they were filled with.
                for (size_t r = 0; r < best.size(); ++r) {
                    out->ids[(begin + i) * kk + r] = best[r].second;
                    (*keys)[(begin + i) * kk + r] = best[r].first;
                }
            }
        },
        &progress);
}

}  // namespace

// Fills out and keys with k places per query, best first. k must be at least 1, since it is a
// divisor in the group size below.
Timing typed_exact_search(const TypedScorer& scorer, int32_t k, int threads, Neighbours* out, std::vector<double>* keys,
                          bool quiet, const char* label) {
    const size_t kk = static_cast<size_t>(k), query_count = static_cast<size_t>(scorer.query_count());
    out->rows = scorer.query_count();
    out->k = k;
    out->ids.assign(query_count * kk, -1);
    keys->assign(out->ids.size(), std::numeric_limits<double>::quiet_NaN());
    // Chunks of about kExactChunkBytes of rows, at most 256 rows (the score tile then stays within L2 for
    // a block of kExactQueryBlock queries, and a narrow type still gives every thread many chunks).
    const int64_t fitting = kExactChunkBytes / std::max<int64_t>(scorer.row_bytes(), 1) / kExactChunkRowMultiple *
                            kExactChunkRowMultiple;
    // The outer maximum wins over the other limits, so a row too wide for the byte budget still
    // gets a workable chunk, and chunk_rows may exceed the number of rows in a small base. It
    // serves as the tile's stride as well as the step.
    const auto chunk_rows = static_cast<int32_t>(std::max<int64_t>(
        kExactMinChunkRows, std::min<int64_t>({fitting, 256, std::max(scorer.base_count(), 1)})));
    if (scorer.type() == ElementType::b1) return search_by_query_blocks(scorer, k, chunk_rows, threads, out, keys, quiet, label);
    // Groups bound the workers' lists to about 2^22 entries in all (k may be a rerank depth).
    const size_t worker_count = static_cast<size_t>(std::max(threads, 1));
    // With 15 threads and k = 500 the quotient is 4,194,304 / 7500 = 559 queries, then capped at
    // kExactQueryGroup. The outer maximum keeps at least one full query block even when k is so
    // large that the quotient falls to 0.
    const size_t group_size = std::max<size_t>(
        kExactQueryBlock, std::min<size_t>(kExactQueryGroup, (size_t{1} << 22) / (worker_count * kk)));
    // The scoring step handed to the chunked search: one tile for n queries, then tops[i] receives
    // the line of query + i. The stride must be the same chunk_rows in both calls, or the lines
    // would be read from the wrong offsets.
    const auto score_block = [&](TypedScorer::Tile& tile, size_t query, size_t n, int32_t first, int32_t rows,
                                 TopKOf<double>* tops) {
        scorer.scores_many(query, n, first, rows, chunk_rows, &tile);
        for (size_t i = 0; i < n; ++i)
            scorer.push_keys(tile, i * static_cast<size_t>(chunk_rows), query + i, first, rows, &tops[i]);
    };
    return exact_search_in_chunks<double, TypedScorer::Tile>(query_count, scorer.base_count(), k, chunk_rows, group_size,
                                                             threads, quiet, label, out, keys, score_block);
}

}  // namespace ostrel_search
