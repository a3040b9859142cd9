/*
 * Keeps vectors beside their product-quantization codes and trains, fills, searches, saves and
 * loads them as one index. Training fixes the codebook while the index is empty; adding encodes
 * rows against it, appends codes and vectors, and rebuilds the 32-vector blocks. A search scans
 * the codes through a lazily built Searcher and may rescore the survivors exactly. Training and
 * adding drop the Searcher, so neither may overlap a search. The row count lives in the codes,
 * because an f16 or bf16 index leaves the float matrix without rows.
 */
#include "pq_index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "flat_index.h"
#include "parallel.h"

namespace ostrel_search {
namespace {

constexpr uint32_t kPqKind = section_tag("PQIX");  // the index file's kind: four letters, unlike any other's
// Version 1: float32 vectors; version 2: PARM gains the element type and VECS holds the rows in it.
constexpr uint32_t kPqFloatVersion = 1, kPqVersion = 2;
constexpr uint32_t kParameters = section_tag("PARM");
constexpr uint32_t kCodebooks = section_tag("BOOK");
constexpr uint32_t kCodes = section_tag("CODE");
constexpr uint32_t kVectors = section_tag("VECS");

constexpr int32_t kWidth = 512;  // the ext library gives the 512-bit order on every CPU

void check_settings(int32_t dim, const PqIndexSettings& s) {
    check_positive(dim, kMaxFileDimension, "dim");
    // Positive subspaces must be established before the modulo below, which could otherwise divide
    // by zero. With dim 128, 32 subspaces pass and cover 4 dimensions each, while 48 are refused
    // because 32 dimensions remain over.
    check_positive(s.subspaces, dim, "subspaces");
    if (dim % s.subspaces != 0)
        throw std::invalid_argument("subspaces " + std::to_string(s.subspaces) + " does not divide dim " +
                                    std::to_string(dim));
    check_positive(s.sample, std::numeric_limits<int32_t>::max(), "sample");
    check_positive(s.iterations, 1000, "iterations");
}

}  // namespace

PqIndex::PqIndex(int32_t dim, Metric metric, const PqIndexSettings& settings, ElementType type)
    : metric_(metric), type_(type), settings_(settings) {
    check_settings(dim, settings);
    if (!scores_as_f32(type))
        throw std::invalid_argument(std::string("a PQ index keeps f32, f16 or bf16 vectors, not ") + element_type_name(type));
    base_.dim = dim;
    codes_.subspaces = settings.subspaces;
}

// The scorer is declared before pq and so is built first, as pq reads its kernels and base
// magnitudes during construction. An f16 or bf16 index hands over the raw halves_ pointer and the
// current count, which adding rows makes stale.
PqIndex::Searcher::Searcher(const PqIndex& index)
    : scorer(index.type_ == ElementType::f32
                 ? ExactScorer(index.base_, index.metric_, kWidth, Library::ext)
                 : ExactScorer(index.type_, index.halves_.data(), index.codes_.count, index.dim(), index.metric_, kWidth)),
      pq(index.codebook_, index.codes_, scorer) {}

const PqIndex::Searcher& PqIndex::searcher() const {
    // Searches are const and may run at once, so the lock lets one of them build the Searcher
    // while the others wait. The reference outlives the lock and stays valid until train or add
    // resets the pointer, which they do without locking.
    std::lock_guard<std::mutex> lock(searcher_mutex_);
    if (!searcher_) searcher_ = std::make_unique<Searcher>(*this);
    return *searcher_;
}

void PqIndex::train(const Matrix& x, int threads) {
    check_query_dim(x, dim());
    // Existing codes refer to the centroids they were encoded with, so a new codebook would change
    // what they mean. An empty index may be trained again, replacing its codebook.
    if (size() > 0) throw std::invalid_argument("train: the index already holds vectors; train before add");
    if (x.rows < kCentroids)
        throw std::invalid_argument("x: k-means needs at least " + std::to_string(kCentroids) +
                                    " training vectors for its 256 centroids per subspace, got " +
                                    std::to_string(x.rows));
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
    codebook_ = train_pq(x, t);
    searcher_.reset();
}

void PqIndex::add(const Matrix& x, int threads) {
    if (type_ != ElementType::f32)
        throw std::logic_error(std::string("PqIndex::add: the index keeps ") + element_type_name(type_) + " rows");
    add_encoded(x, nullptr, threads);
}

void PqIndex::train_halves(const uint16_t* x, int64_t n, int threads) {
    if (type_ == ElementType::f32) throw std::logic_error("PqIndex::train_halves: the index keeps float32 rows");
    check_finite_halves(type_, x, n, dim(), "x");
    train(widened_rows(type_, x, n, dim()), threads);
}

void PqIndex::add_halves(const uint16_t* x, int64_t n, int threads) {
    if (type_ == ElementType::f32) throw std::logic_error("PqIndex::add_halves: the index keeps float32 rows");
    check_row_count(size(), n, "x");
    check_finite_halves(type_, x, n, dim(), "x");
    add_encoded(widened_rows(type_, x, n, dim()), x, threads);
}

// Encodes x and appends its rows: x itself (f32), or the patterns it was widened from.
void PqIndex::add_encoded(const Matrix& x, const uint16_t* halves, int threads) {
    check_query_dim(x, dim());
    if (!trained()) throw std::invalid_argument("add: the index is not trained; call train first");
    // Encoding into a separate object comes before any member changes, so a failure here needs no
    // undoing.
    const PqCodes added = encode(x, codebook_, kWidth, threads, true, Library::ext);
    const size_t old_rows = static_cast<size_t>(size()), d = static_cast<size_t>(dim());
    if (halves == nullptr) append_rows(&base_, x.data.data(), x.rows, "x");
    // The cached scorer was built over the old rows and may point into storage that growing them
    // reallocates.
    searcher_.reset();
    try {
        if (halves != nullptr) {
            halves_.resize((old_rows + static_cast<size_t>(x.rows)) * d);
            std::memcpy(halves_.data() + old_rows * d, halves, static_cast<size_t>(x.rows) * d * sizeof(uint16_t));
        }
        codes_.codes.insert(codes_.codes.end(), added.codes.begin(), added.codes.end());
        // All blocks are rebuilt because the last one may be partly padding: 40 vectors fill 2
        // blocks with 24 padded slots, and 10 more take slots 8 to 17 of the second. Each add
        // therefore costs time in proportion to the whole index, which favours few large adds.
        codes_.blocks = transpose_into_blocks(codes_.codes, static_cast<int32_t>(old_rows) + x.rows, codes_.subspaces);
    } catch (...) {  // out of memory: the index stays as it was
        // Shrinking back needs no memory. The blocks need no undo, as they are assigned only once
        // the transposed vector is complete, and codes_.count has not moved yet.
        base_.rows = halves == nullptr ? static_cast<int32_t>(old_rows) : 0;
        base_.data.resize(static_cast<size_t>(base_.rows) * d);
        halves_.resize(halves == nullptr ? 0 : old_rows * d);
        codes_.codes.resize(old_rows * static_cast<size_t>(codes_.subspaces));
        throw;
    }
    codes_.count = static_cast<int32_t>(old_rows) + x.rows;
}

void PqIndex::search(const Matrix& queries, PqScan scan, int32_t rerank, int threads, const ResultsOut& out) const {
    check_query_dim(queries, dim());
    if (!trained()) throw std::invalid_argument("search: the index is not trained; call train and add first");
    if (out.k < 1) throw std::invalid_argument("k must be at least 1, got " + std::to_string(out.k));
    if (rerank != 0 && rerank < out.k)
        throw std::invalid_argument("rerank " + std::to_string(rerank) + " is below k " + std::to_string(out.k) +
                                    ": rerank at least k candidates, or 0 for none");
    const Searcher& s = searcher();
    const MetricKernels& kernels = s.scorer.kernels();
    // The scan keeps enough for the rerank but no more than the index holds: k 10, rerank 100 and
    // 60 vectors give keep 60 and depth 10. With rerank 0, keep is k, or the size if that is
    // smaller.
    const size_t keep = static_cast<size_t>(std::min<int64_t>(std::max(out.k, rerank), size()));
    const size_t depth = std::min<size_t>(static_cast<size_t>(out.k), keep);
    // The scan's key is -score on the bulk path for every metric; after a rerank, the exact key.
    const bool negated = rerank > 0 ? kernels.similarity : scan == PqScan::bulk || kernels.similarity;
    parallel_for(static_cast<size_t>(queries.rows), 4, threads, [&](size_t begin, size_t end, int) {
        // Scratch belongs to one chunk of up to 4 queries and is overwritten by each of them, so
        // no two threads write the same buffers.
        QueryScratch scratch = s.pq.make_scratch();
        TopK top(keep);
        RerankScratch rerank_scratch(depth);
        CandidateList best;
        for (size_t q = begin; q < end; ++q) {
            const float* query = queries.row(q);
            const float magnitude = s.scorer.magnitude_squared(query);
            top.clear();
            if (scan == PqScan::assemble) s.pq.scan_assemble(query, magnitude, &scratch, &top);
            else s.pq.scan_bulk(query, magnitude, &scratch, &top);
            best = top.sorted();
            if (rerank > 0) best = rerank_best(s.scorer, query, magnitude, best, &rerank_scratch);
            best.resize(std::min(best.size(), depth));
            write_row(best, negated, q, out);
        }
    });
}

void PqIndex::save(const std::string& path) const {
    FieldWriter parameters;
    // load reads these fields back in the same order, so a new one has to go at the end behind a
    // version step, as the element type does. The transposed blocks are not stored, since load
    // rebuilds them from the codes.
    parameters.i32(dim());
    parameters.u32(metric_field(metric_));
    parameters.i32(settings_.subspaces);
    parameters.i32(settings_.sample);
    parameters.i32(settings_.iterations);
    parameters.u64(settings_.seed);
    parameters.u32(trained() ? 1 : 0);
    parameters.i64(size());
    const bool floats = type_ == ElementType::f32;
    if (!floats) parameters.u32(element_type_field(type_));  // float32 indexes still write version 1
    write_index_file(path, kPqKind, floats ? kPqFloatVersion : kPqVersion,
                     {parameters.section(kParameters),
                      {kCodebooks, codebook_.centroids.data(), codebook_.centroids.size() * sizeof(float)},
                      {kCodes, codes_.codes.data(), codes_.codes.size()},
                      {kVectors, floats ? static_cast<const void*>(base_.data.data()) : halves_.data(),
                       floats ? base_.data.size() * sizeof(float) : halves_.size() * sizeof(uint16_t)}});
}

std::unique_ptr<PqIndex> PqIndex::load(const std::string& path) {
    IndexFileReader file(path, kPqKind, kPqFloatVersion, kPqVersion, "a PQ index");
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
    const ElementType type = file.version() >= kPqVersion ? element_type_from_field(parameters.u32(), file) : ElementType::f32;
    parameters.finish();
    std::unique_ptr<PqIndex> index;
    try {
        // The constructor repeats its range checks on the stored settings, so the division by
        // subspaces further down cannot meet a zero. Its exception is turned into the reader's
        // failure, which must not return, because index is still null then.
        index = std::make_unique<PqIndex>(dim, metric, settings, type);
    } catch (const std::invalid_argument& e) {
        file.fail(e.what());
    }
    // codes_.count is an int32, hence the upper limit, and codes without a codebook could not be
    // scored. A trained index with no vectors is valid.
    if (trained > 1 || count < 0 || count > std::numeric_limits<int32_t>::max() || (trained == 0 && count > 0))
        file.fail("inconsistent parameters (trained " + std::to_string(trained) + ", " + std::to_string(count) +
                  " vectors)");
    const uint64_t n = static_cast<uint64_t>(count);
    if (trained == 1) {
        index->codebook_.subspaces = settings.subspaces;
        // The constructor has already proved this division exact. The centroid count below needs
        // no subspace factor: dim 128 in 32 subspaces gives 32 x 256 x 4 = 32768 floats, the same
        // as 128 x 256.
        index->codebook_.sub_dim = dim / settings.subspaces;
        file.read_into(kCodebooks, static_cast<uint64_t>(dim) * kCentroids, &index->codebook_.centroids);
    }
    file.read_into(kCodes, n * static_cast<uint64_t>(settings.subspaces), &index->codes_.codes);
    index->codes_.count = static_cast<int32_t>(count);
    index->codes_.blocks = transpose_into_blocks(index->codes_.codes, index->codes_.count, settings.subspaces);
    if (type == ElementType::f32) {
        file.read_into(kVectors, n * static_cast<uint64_t>(dim), &index->base_.data);
        index->base_.rows = static_cast<int32_t>(count);
    } else {
        file.read_into(kVectors, n * static_cast<uint64_t>(dim), &index->halves_);
        try {
            check_finite_halves(type, index->halves_.data(), count, dim, "vectors");
        } catch (const std::invalid_argument&) {
            file.fail("a vector holds a value that is not finite");
        }
    }
    return index;
}

}  // namespace ostrel_search
