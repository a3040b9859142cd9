/*
 * Keeps the stored vectors in one contiguous array and answers queries by scoring every row.
 * Float32 rows live in base_ and are scored by an ExactScorer; the other element types are raw
 * bytes in typed_base_, scored by a TypedScorer made for each search. State derived from the rows,
 * the scorer or the typed magnitudes, is built by the first search that needs it and dropped by
 * the next add. save() and load() mirror each other field by field, so a change to one needs the
 * same change in the other.
 */
#include "flat_index.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "typed_exact.h"

namespace ostrel_search {
namespace {

constexpr uint32_t kFlatKind = section_tag("FLAT");  // the index file's kind: four letters, unlike any other's
// Version 1: float32 rows (what every f32 index still writes); version 2: PARM gains the element type
// and VECS holds the rows in it.
constexpr uint32_t kFlatVersion = 1;
constexpr uint32_t kFlatTypedVersion = 2;
// Field order is the format: dim (i32), metric (u32), count (i64), then in version 2 only the
// element type (u32).
constexpr uint32_t kParameters = section_tag("PARM");
constexpr uint32_t kVectors = section_tag("VECS");

// The missing value of an integer distance: the value that ranks last.
template <class T>
T last_of(bool similarity) {
    // A similarity is better when larger, so its smallest value ranks last; a distance is the
    // reverse. For int64 that means -2^63 for dot and 2^63 - 1 for l2.
    return similarity ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

}  // namespace

// The initializer tests the parameter, not type_, because metric_ is declared before type_ and is
// therefore initialized first. Forcing l2 for b1 also fixes the metric that save() writes and
// load() insists on.
FlatIndex::FlatIndex(int32_t dim, Metric metric, ElementType type)
    : metric_(type == ElementType::b1 ? Metric::l2 : metric), type_(type) {
    check_positive(dim, kMaxFileDimension, "dim");
    // Set for every element type, since dim() and row_bytes() read it even when base_ holds no
    // rows.
    base_.dim = dim;
}

DistanceType FlatIndex::distance_type() const {
    switch (type_) {
        case ElementType::f32:
        case ElementType::f16:
        case ElementType::bf16:
            return DistanceType::f32;
        case ElementType::u8:
        case ElementType::i8:
            // A cosine is a fraction and needs f64; the other scores of 8-bit integers are whole
            // numbers, so i64 holds them exactly.
            return kernels_of(metric_).normalized ? DistanceType::f64 : DistanceType::i64;
        case ElementType::b1:
            break;
    }
    return DistanceType::u64;
}

void FlatIndex::add(const float* x, int64_t n) {
    if (type_ != ElementType::f32)
        throw std::logic_error(std::string("FlatIndex::add: the index holds ") + element_type_name(type_) + " rows");
    append_rows(&base_, x, n, "x");
    // The old scorer was built for the earlier row count, and appending may have moved the floats
    // it points to. The next search builds a new one.
    scorer_.reset();
}

void FlatIndex::add_typed(const void* rows, int64_t n) {
    if (type_ == ElementType::f32) throw std::logic_error("FlatIndex::add_typed: the index holds float32 rows");
    // The checks come before typed_base_ is touched, so a throw from one of them leaves the index
    // as it was.
    check_row_count(typed_rows_, n, "x");
    const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(row_bytes());
    // Every value finite, as the float32 index requires.
    if (is_half(type_))
        check_finite_halves(type_, static_cast<const uint16_t*>(rows), n, dim(), "x");
    // Byte offset where the new rows start; the b1 masking below must touch these rows only.
    const size_t at = typed_base_.size();
    typed_base_.insert(typed_base_.end(), static_cast<const uint8_t*>(rows), static_cast<const uint8_t*>(rows) + bytes);
    if (type_ == ElementType::b1 && dim() % 8 != 0) {
        // Bits are packed from the high end. For dim 10, 10 % 8 = 2 and 0xff00 >> 2 = 0x3fc0,
        // whose low byte 0xc0 keeps the top two bits of each row's last byte. Rows equal in their
        // dim bits are then equal byte for byte.
        const auto keep = static_cast<uint8_t>(0xff00u >> (dim() % 8));
        for (size_t r = 0; r < static_cast<size_t>(n); ++r)
            typed_base_[at + (r + 1) * static_cast<size_t>(row_bytes()) - 1] &= keep;
    }
    typed_rows_ += static_cast<int32_t>(n);
    std::lock_guard<std::mutex> lock(scorer_mutex_);
    typed_magnitudes_.reset();
}

// A null pointer means not built yet, while an empty vector means that this metric needs no
// magnitudes, so the work is done once either way. The reference outlives the lock and stays valid
// until the next add_typed().
const std::vector<double>& FlatIndex::magnitudes() const {
    std::lock_guard<std::mutex> lock(scorer_mutex_);
    if (!typed_magnitudes_) {
        typed_magnitudes_ = std::make_unique<std::vector<double>>();
        if (kernels_of(metric_).normalized && type_ != ElementType::b1)
            *typed_magnitudes_ = TypedScorer::row_magnitudes(type_, 512, dim(), typed_base_.data(), typed_rows_);
    }
    return *typed_magnitudes_;
}

void FlatIndex::search_typed(const void* queries, int64_t query_count, int threads, const TypedResultsOut& out) const {
    if (type_ == ElementType::f32) throw std::logic_error("FlatIndex::search_typed: the index holds float32 rows");
    if (out.k < 1) throw std::invalid_argument("k must be at least 1, got " + std::to_string(out.k));
    if (query_count < 0 || query_count > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("queries: " + std::to_string(query_count) + " queries, more than int32 counts");
    // With k = 10 and 3 stored vectors the depth is 3, and ranks 3 to 9 are padded below. The
    // minimum is taken in int64, so the narrowing cannot wrap.
    const int32_t depth = static_cast<int32_t>(std::min<int64_t>(out.k, size()));
    Neighbours found;
    found.rows = static_cast<int32_t>(query_count);
    // Stays 0 when the search is skipped, which makes every rank below a miss and keeps the empty
    // keys from being read.
    found.k = 0;
    std::vector<double> keys;
    if (depth > 0 && query_count > 0) {
        const TypedScorer scorer(type_, metric_, 512, dim(), typed_base_.data(), typed_rows_, queries,
                                 static_cast<int32_t>(query_count), magnitudes());
        typed_exact_search(scorer, depth, threads, &found, &keys, true, "search");
    }
    const bool similarity = kernels_of(metric_).similarity && type_ != ElementType::b1;
    const size_t k = static_cast<size_t>(out.k), have = static_cast<size_t>(found.k);
    const DistanceType distances = distance_type();
    for (size_t q = 0; q < static_cast<size_t>(query_count); ++q)
        for (size_t r = 0; r < k; ++r) {
            // The two layouts have different strides: k for the output, have for the found lists.
            // With k = 10 and have = 3, rank 2 of query 1 is read at 5 and written at 12.
            const size_t at = q * k + r;
            const bool hit = r < have && found.ids[q * have + r] >= 0;
            const double key = hit ? keys[q * have + r] : 0.0;
            out.ids[at] = hit ? found.ids[q * have + r] : -1;
            switch (distances) {
                case DistanceType::f32:  // the key is a float32 value (or its negation) held in double
                    static_cast<float*>(out.distances)[at] = hit ? reported_score(static_cast<float>(key), similarity) : kNoKey;
                    break;
                case DistanceType::f64:
                    // A hit can itself have a NaN key; it keeps its id and reports NaN as its
                    // distance.
                    static_cast<double*>(out.distances)[at] =
                        !hit || std::isnan(key) ? std::numeric_limits<double>::quiet_NaN() : similarity ? -key : key;
                    break;
                case DistanceType::i64:  // exact: every score is an integer well inside 2^53
                    // Keys are smaller-is-better, so a dot product of 42 arrives as -42 and is
                    // negated back.
                    static_cast<int64_t*>(out.distances)[at] =
                        hit ? static_cast<int64_t>(similarity ? -key : key) : last_of<int64_t>(similarity);
                    break;
                case DistanceType::u64:
                    static_cast<uint64_t*>(out.distances)[at] = hit ? static_cast<uint64_t>(key) : last_of<uint64_t>(false);
                    break;
            }
        }
}

// The lock is held while building, so concurrent first searches wait and share one scorer. The
// reference is used after the lock is released, which is sound only because add() may not run at
// the same time.
const ExactScorer& FlatIndex::scorer() const {
    std::lock_guard<std::mutex> lock(scorer_mutex_);
    if (!scorer_) scorer_ = std::make_unique<ExactScorer>(base_, metric_, 512, Library::ext);
    return *scorer_;
}

void FlatIndex::search(const Matrix& queries, int threads, const ResultsOut& out) const {
    if (type_ != ElementType::f32)
        throw std::logic_error(std::string("FlatIndex::search: the index holds ") + element_type_name(type_) + " rows");
    check_query_dim(queries, dim());
    if (out.k < 1) throw std::invalid_argument("k must be at least 1, got " + std::to_string(out.k));
    // Ranks beyond the vector count hold no candidate: the top-k is only as deep as the index.
    const int32_t depth = static_cast<int32_t>(std::min<int64_t>(out.k, size()));
    Neighbours found;
    found.rows = queries.rows;  // an empty index: every row padded
    std::vector<float> keys;
    // scorer() is evaluated only when there are rows, so searching an empty index builds none.
    if (depth > 0) exact_search(scorer(), queries, depth, threads, &found, true, "search", &keys);
    write_results(found, keys, kernels_of(metric_).similarity, out);
}

void FlatIndex::save(const std::string& path) const {
    FieldWriter parameters;
    parameters.i32(dim());
    parameters.u32(metric_field(metric_));
    parameters.i64(size());
    if (type_ != ElementType::f32) {
        parameters.u32(element_type_field(type_));
        write_index_file(path, kFlatKind, kFlatTypedVersion,
                         {parameters.section(kParameters), {kVectors, typed_base_.data(), typed_base_.size()}});
        return;
    }
    write_index_file(path, kFlatKind, kFlatVersion,
                     {parameters.section(kParameters),
                      {kVectors, base_.data.data(), base_.data.size() * sizeof(float)}});
}

std::unique_ptr<FlatIndex> FlatIndex::load(const std::string& path) {
    IndexFileReader file(path, kFlatKind, kFlatVersion, kFlatTypedVersion, "a flat index");
    FieldReader parameters(file, kParameters);
    const int32_t dim = parameters.i32();
    const Metric metric = metric_from_field(parameters.u32(), file);
    const int64_t count = parameters.i64();
    ElementType type = ElementType::f32;
    // A version 1 file has no type field; reading one would run past its parameters, so the type
    // stays f32.
    if (file.version() >= kFlatTypedVersion) {
        type = element_type_from_field(parameters.u32(), file);
    }
    parameters.finish();
    // Checked here, before the constructor, so a bad dimension is reported as a fault of the file.
    if (dim < 1 || dim > kMaxFileDimension) file.fail("dimension " + std::to_string(dim) + " out of range");
    if (count < 0 || count > std::numeric_limits<int32_t>::max())
        file.fail("vector count " + std::to_string(count) + " out of range");
    // The constructor would silently turn the metric into l2, so the mismatch has to be caught
    // before it.
    if (type == ElementType::b1 && metric != Metric::l2)
        file.fail(std::string("metric ") + metric_name(metric) + " with b1 rows (they score Hamming distances)");
    auto index = std::make_unique<FlatIndex>(dim, metric, type);
    if (type != ElementType::f32) {
        // The expected size is in elements of the target vector: bytes here, floats in the f32
        // case below. Both factors were bounded above, so the 64-bit product does not overflow.
        file.read_into(kVectors, static_cast<uint64_t>(count) * static_cast<uint64_t>(index->row_bytes()),
                       &index->typed_base_);
        index->typed_rows_ = static_cast<int32_t>(count);
        return index;
    }
    file.read_into(kVectors, static_cast<uint64_t>(count) * static_cast<uint64_t>(dim), &index->base_.data);
    index->base_.rows = static_cast<int32_t>(count);
    return index;
}

}  // namespace ostrel_search
