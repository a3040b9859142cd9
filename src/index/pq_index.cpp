/*
 * Keeps vectors together with their PQ codes and answers top-k queries over them. The required
 * order is train, add, search: add encodes with the trained codebook, and training is refused once
 * vectors are stored. A search scans the codes for candidates, optionally rescores them, and
 * writes one result row per query. The scoring objects are built on the first search and dropped
 * whenever the codebook or the vectors change. save leaves out what can be derived, and load
 * rebuilds it.
 */
#include "pq_index.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "flat_index.h"
#include "parallel.h"

namespace ostrel_search {
namespace {

constexpr uint32_t kPqKind = section_tag("PQIX");  // the index file's kind: four letters, unlike any other's
constexpr uint32_t kPqVersion = 1;
// Section tags shared by save and load; both sides must use the same tag for the same content.
constexpr uint32_t kParameters = section_tag("PARM");
constexpr uint32_t kCodebooks = section_tag("BOOK");
constexpr uint32_t kCodes = section_tag("CODE");
constexpr uint32_t kVectors = section_tag("VECS");

constexpr int32_t kWidth = 512;  // the ext library gives the 512-bit order on every CPU

void check_settings(int32_t dim, const PqIndexSettings& s) {
    check_positive(dim, kMaxFileDimension, "dim");
    check_positive(s.subspaces, dim, "subspaces");
    // The range check on subspaces comes first because a zero here would divide by zero.
    if (dim % s.subspaces != 0)
        throw std::invalid_argument("subspaces " + std::to_string(s.subspaces) + " does not divide dim " +
                                    std::to_string(dim));
    check_positive(s.sample, std::numeric_limits<int32_t>::max(), "sample");
    check_positive(s.iterations, 1000, "iterations");
}

}  // namespace

PqIndex::PqIndex(int32_t dim, Metric metric, const PqIndexSettings& settings) : metric_(metric), settings_(settings) {
    check_settings(dim, settings);
    base_.dim = dim;
    codes_.subspaces = settings.subspaces;
}

// pq is constructed from scorer, so scorer must be initialised first. Both are built over the
// index's current contents, which is why train and add discard the Searcher.
PqIndex::Searcher::Searcher(const PqIndex& index)
    : scorer(index.base_, index.metric_, kWidth, Library::ext), pq(index.codebook_, index.codes_, scorer) {}

const PqIndex::Searcher& PqIndex::searcher() const {
    // Makes concurrent first searches build one Searcher between them. The reference is used after
    // the lock is released, and train and add reset the pointer without taking it, so neither may
    // overlap a search.
    std::lock_guard<std::mutex> lock(searcher_mutex_);
    if (!searcher_) searcher_ = std::make_unique<Searcher>(*this);
    return *searcher_;
}

void PqIndex::train(const Matrix& x, int threads) {
    check_query_dim(x, dim());
    // Stored codes are indices into the present codebook; a new one would silently change what
    // they mean.
    if (size() > 0) throw std::invalid_argument("train: the index already holds vectors; train before add");
    if (x.rows < kCentroids)
        throw std::invalid_argument("x: k-means needs at least " + std::to_string(kCentroids) +
                                    " training vectors for its 256 centroids per subspace, got " +
                                    std::to_string(x.rows));
    // A NaN coordinate makes all 256 distances of its subspace NaN, which assigns the vector to
    // centroid 0 and turns that centroid's mean into NaN.
    check_finite(x.data.data(), x.rows, x.dim, "x");
    TrainingSettings t;
    t.subspaces = settings_.subspaces;
    t.sample = settings_.sample;
    t.iterations = settings_.iterations;
    t.seed = settings_.seed;
    t.preferred_width = kWidth;
    t.threads = threads;
    t.quiet = true;
    t.library = Library::ext;
    // Assigned only after train_pq returns, so an exception in training leaves the earlier
    // codebook and searcher in place.
    codebook_ = train_pq(x, t);
    searcher_.reset();
}

void PqIndex::add(const Matrix& x, int threads) {
    check_query_dim(x, dim());
    if (!trained()) throw std::invalid_argument("add: the index is not trained; call train first");
    // Encoding goes into a separate object before the index is touched, so a failure here needs no
    // undoing.
    const PqCodes added = encode(x, codebook_, kWidth, threads, true, Library::ext);
    const size_t old_rows = static_cast<size_t>(base_.rows);
    append_rows(&base_, x.data.data(), x.rows, "x");
    // Dropped before the codes change; the next search builds one over the enlarged index.
    searcher_.reset();
    try {
        codes_.codes.insert(codes_.codes.end(), added.codes.begin(), added.codes.end());
        // Rebuilt from all codes because the last block may be partly filled: adding 10 vectors to
        // 40 takes block 1 from 8 vectors to 18. The cost of each add thus grows with the whole
        // index, which favours few large adds.
        codes_.blocks = transpose_into_blocks(codes_.codes, base_.rows, codes_.subspaces);
    } catch (...) {  // out of memory: the index stays as it was
        // Cuts the vectors and codes back to the old row count; shrinking allocates nothing.
        // blocks needs no repair, since it is replaced only after the transposition succeeds, and
        // codes_.count has not been updated yet.
        base_.rows = static_cast<int32_t>(old_rows);
        base_.data.resize(old_rows * static_cast<size_t>(base_.dim));
        codes_.codes.resize(old_rows * static_cast<size_t>(codes_.subspaces));
        throw;
    }
    codes_.count = base_.rows;
}

void PqIndex::search(const Matrix& queries, PqScan scan, int32_t rerank, int threads, const ResultsOut& out) const {
    check_query_dim(queries, dim());
    if (!trained()) throw std::invalid_argument("search: the index is not trained; call train and add first");
    if (out.k < 1) throw std::invalid_argument("k must be at least 1, got " + std::to_string(out.k));
    // Reranking can only reorder what the scan kept, so fewer than k candidates could not fill k
    // results.
    if (rerank != 0 && rerank < out.k)
        throw std::invalid_argument("rerank " + std::to_string(rerank) + " is below k " + std::to_string(out.k) +
                                    ": rerank at least k candidates, or 0 for none");
    const Searcher& s = searcher();
    const MetricKernels& kernels = s.scorer.kernels();
    // keep is how many candidates the scan retains, depth how many are returned. With k 10, rerank
    // 100 and 60 vectors, keep is 60 and depth 10; with rerank 0 and at least 10 vectors, both are
    // 10.
    const size_t keep = static_cast<size_t>(std::min<int64_t>(std::max(out.k, rerank), size()));
    const size_t depth = std::min<size_t>(static_cast<size_t>(out.k), keep);
    // The scan's key is -score on the bulk path for every metric; after a rerank, the exact key.
    const bool negated = rerank > 0 ? kernels.similarity : scan == PqScan::bulk || kernels.similarity;
    parallel_for(static_cast<size_t>(queries.rows), 4, threads, [&](size_t begin, size_t end, int) {
        // Scratch belongs to one chunk, so workers share none of it, and its up to 4 queries reuse
        // the buffers.
        QueryScratch scratch = s.pq.make_scratch();
        TopK top(keep);
        RerankScratch rerank_scratch(depth);
        CandidateList best;
        for (size_t q = begin; q < end; ++q) {
            const float* query = queries.row(q);
            const float magnitude = s.scorer.magnitude_squared(query);
            // top still holds the previous query's candidates.
            top.clear();
            if (scan == PqScan::assemble) s.pq.scan_assemble(query, magnitude, &scratch, &top);
            else s.pq.scan_bulk(query, magnitude, &scratch, &top);
            best = top.sorted();
            if (rerank > 0) best = rerank_best(s.scorer, query, magnitude, best, &rerank_scratch);
            // Leaves at most depth entries, fewer than k when the index holds fewer vectors.
            best.resize(std::min(best.size(), depth));
            write_row(best, negated, q, out);
        }
    });
}

void PqIndex::save(const std::string& path) const {
    // The fields carry no names here, so load must read them in exactly this order and with these
    // widths.
    FieldWriter parameters;
    parameters.i32(dim());
    parameters.u32(metric_field(metric_));
    parameters.i32(settings_.subspaces);
    parameters.i32(settings_.sample);
    parameters.i32(settings_.iterations);
    parameters.u64(settings_.seed);
    parameters.u32(trained() ? 1 : 0);
    parameters.i64(size());
    // The 32-vector blocks are not written, since load can derive them from the codes. An
    // untrained index writes its codebook, codes and vectors as empty arrays.
    write_index_file(path, kPqKind, kPqVersion,
                     {parameters.section(kParameters),
                      {kCodebooks, codebook_.centroids.data(), codebook_.centroids.size() * sizeof(float)},
                      {kCodes, codes_.codes.data(), codes_.codes.size()},
                      {kVectors, base_.data.data(), base_.data.size() * sizeof(float)}});
}

std::unique_ptr<PqIndex> PqIndex::load(const std::string& path) {
    IndexFileReader file(path, kPqKind, kPqVersion, "a PQ index");
    FieldReader parameters(file, kParameters);
    const int32_t dim = parameters.i32();
    const Metric metric = metric_from_field(parameters.u32(), file);
    PqIndexSettings settings;
    settings.subspaces = parameters.i32();
    settings.sample = parameters.i32();
    settings.iterations = parameters.i32();
    settings.seed = parameters.u64();
    const uint32_t trained = parameters.u32();
    const int64_t count = parameters.i64();
    parameters.finish();
    std::unique_ptr<PqIndex> index;
    try {
        // The constructor applies the same checks to settings from a file as to those from a
        // caller; its invalid_argument is reported as a failure of the file.
        index = std::make_unique<PqIndex>(dim, metric, settings);
    } catch (const std::invalid_argument& e) {
        file.fail(e.what());
    }
    // Checked before count sizes any read or is narrowed to int32_t. Vectors without training are
    // rejected because add never produces that state.
    if (trained > 1 || count < 0 || count > std::numeric_limits<int32_t>::max() || (trained == 0 && count > 0))
        file.fail("inconsistent parameters (trained " + std::to_string(trained) + ", " + std::to_string(count) +
                  " vectors)");
    const uint64_t n = static_cast<uint64_t>(count);
    if (trained == 1) {
        index->codebook_.subspaces = settings.subspaces;
        index->codebook_.sub_dim = dim / settings.subspaces;
        // dim * 256 equals subspaces * 256 * sub_dim because the constructor has checked that
        // subspaces divides dim; dim 128 gives 32768 floats however it is split.
        file.read_into(kCodebooks, static_cast<uint64_t>(dim) * kCentroids, &index->codebook_.centroids);
    }
    file.read_into(kCodes, n * static_cast<uint64_t>(settings.subspaces), &index->codes_.codes);
    index->codes_.count = static_cast<int32_t>(count);
    // Needs the codes and their count in place, so it follows both.
    index->codes_.blocks = transpose_into_blocks(index->codes_.codes, index->codes_.count, settings.subspaces);
    file.read_into(kVectors, n * static_cast<uint64_t>(dim), &index->base_.data);
    // Only the row count is left to set; the constructor already stored dim.
    index->base_.rows = static_cast<int32_t>(count);
    return index;
}

}  // namespace ostrel_search
