/*
 * Keeps vectors in one row-major matrix and answers queries by scoring every row. add() drops the
 * scorer; the next search over a non-empty index builds a new one under a mutex, and later
 * searches share it until the next add(). save() writes dimension, metric and count ahead of the
 * raw floats, and load() reads them in that order, checking the ranges before it reads the
 * vectors.
 */
#include "flat_index.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace ostrel_search {
namespace {

constexpr uint32_t kFlatKind = section_tag("FLAT");  // the index file's kind: four letters, unlike any other's
constexpr uint32_t kFlatVersion = 1;
constexpr uint32_t kParameters = section_tag("PARM");
constexpr uint32_t kVectors = section_tag("VECS");

}  // namespace

FlatIndex::FlatIndex(int32_t dim, Metric metric) : metric_(metric) {
    check_positive(dim, kMaxFileDimension, "dim");
    base_.dim = dim;
}

void FlatIndex::add(const float* x, int64_t n) {
    append_rows(&base_, x, n, "x");
    // The scorer's cosine magnitudes cover only the rows it was built over, so it cannot outlive
    // an append.
    scorer_.reset();
}

const ExactScorer& FlatIndex::scorer() const {
    // The returned reference stays valid after the unlock because only add() resets the scorer.
    std::lock_guard<std::mutex> lock(scorer_mutex_);
    if (!scorer_) scorer_ = std::make_unique<ExactScorer>(base_, metric_, 512, Library::ext);
    return *scorer_;
}

void FlatIndex::search(const Matrix& queries, int threads, const ResultsOut& out) const {
    check_query_dim(queries, dim());
    if (out.k < 1) throw std::invalid_argument("k must be at least 1, got " + std::to_string(out.k));
    // Ranks beyond the vector count hold no candidate: the top-k is only as deep as the index.
    const int32_t depth = static_cast<int32_t>(std::min<int64_t>(out.k, size()));
    Neighbours found;
    found.rows = queries.rows;  // an empty index: every row padded
    std::vector<float> keys;
    // With 4 stored vectors and k = 10 the depth is 4; at depth 0 no scorer is built and keys
    // stays empty.
    if (depth > 0) exact_search(scorer(), queries, depth, threads, &found, true, "search", &keys);
    write_results(found, keys, kernels_of(metric_).similarity, out);
}

void FlatIndex::save(const std::string& path) const {
    FieldWriter parameters;
    parameters.i32(dim());
    parameters.u32(metric_field(metric_));
    parameters.i64(size());
    write_index_file(path, kFlatKind, kFlatVersion,
                     {parameters.section(kParameters),
                      {kVectors, base_.data.data(), base_.data.size() * sizeof(float)}});
}

std::unique_ptr<FlatIndex> FlatIndex::load(const std::string& path) {
    IndexFileReader file(path, kFlatKind, kFlatVersion, "a flat index");
    FieldReader parameters(file, kParameters);
    const int32_t dim = parameters.i32();
    const Metric metric = metric_from_field(parameters.u32(), file);
    const int64_t count = parameters.i64();
    parameters.finish();
    // Checked ahead of the constructor, so that a bad dimension is reported through the file's own
    // error path.
    if (dim < 1 || dim > kMaxFileDimension) file.fail("dimension " + std::to_string(dim) + " out of range");
    if (count < 0 || count > std::numeric_limits<int32_t>::max())
        file.fail("vector count " + std::to_string(count) + " out of range");
    auto index = std::make_unique<FlatIndex>(dim, metric);
    // Widened before multiplying: 3,000,000 rows of 1,536 floats make 4,608,000,000, past 32 bits.
    file.read_into(kVectors, static_cast<uint64_t>(count) * static_cast<uint64_t>(dim), &index->base_.data);
    index->base_.rows = static_cast<int32_t>(count);
    return index;
}

}  // namespace ostrel_search
