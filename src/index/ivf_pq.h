// An inverted-file PQ index: a coarse k-means splits the base into lists, each list holds PQ codes of its
// vectors (on the residual to the list's centroid, or on the vector itself), and a query scans only the
// lists of its `probe` nearest centroids, then re-scores its best `rerank` candidates exactly.
//
//   build:  coarse k-means on a seeded sample (assignments in parallel, each point on its own; centroid
//           sums in sample order on one thread), every base vector to its nearest centroid, PQ training on
//           the sample (raw or residual), codes per list in id order, as code arrays and 32-neighbour blocks;
//   search: coarse scores by the metric's _many kernel, the probe best lists (ties by list number), the
//           u16 table of the query (raw: once; residual l2: per list from q - c; residual dot: once, with
//           <q, c> added to each list's base), the bulk scorer over each list's blocks into one bounded
//           heap of (key, id), and the heap's best re-scored by the _ids kernel.
// Every step is a function of the data and the settings alone (the kernels give the same bits on every
// path, work is split per query or per point, ties break by id), so the index's content hash and the
// results are the same on every CPU, ext path and thread count.
//
// The index does not own the base vectors: rerank reads them from the Matrix given to build() or load(),
// which must outlive the index, or from f16 / bf16 rows named by rerank_from_halves(). The file records
// the vectors' count, dimension and checksum (of the float32 vectors), and a load against other vectors
// is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"
#include "element_types.h"
#include "kernels.h"
#include "metric.h"
#include "parallel.h"
#include "pq.h"

namespace ostrel_search {

// What PQ encodes: the vector's offset from its list's centroid, or the vector itself.
enum class IvfEncoding : uint32_t { residual = 0, raw = 1 };
const char* encoding_name(IvfEncoding encoding);
bool parse_encoding(const std::string& text, IvfEncoding* encoding);

struct IvfPqSettings {
    int32_t lists = 1024;
    int32_t subspaces = 32;
    IvfEncoding encoding = IvfEncoding::raw;
    int32_t train = 65536;  // training sample of both k-means (at most the base count)
    int32_t coarse_iterations = 10;
    int32_t pq_iterations = 8;
    uint64_t seed = 1;
    int threads = 1;
    bool quiet = true;
};

struct IvfScratch;  // one worker's tables, scores and heaps (ivf_pq.cpp)

// Wall seconds of the build's steps.
struct IvfBuildTimes {
    double coarse = 0.0, assign = 0.0, pq_training = 0.0, encoding = 0.0;
    double total() const { return coarse + assign + pq_training + encoding; }
};

struct IvfSearchResult {
    Neighbours ids;           // k per query, best first (-1 where fewer than k candidates were found)
    std::vector<float> keys;  // their exact keys (smaller is better), NaN beside -1
    uint64_t candidates = 0;  // codes scored over all queries
    Timing time;
};

class IvfPqIndex {
  public:
    // Trains on and encodes every vector of `base` (l2 or dot; cosine is refused). Throws InputError
    // when the shape cannot be built (fewer vectors than lists or than 256, M not dividing d).
    static IvfPqIndex build(const Matrix& base, Metric metric, const IvfPqSettings& settings, Library library,
                            IvfBuildTimes* times = nullptr);
    // Reads an index saved by save(); refuses (InputError "PATH: problem") a damaged, truncated, foreign or
    // mismatched file, or one built over other vectors than `base`.
    static IvfPqIndex load(const std::string& path, const Matrix& base, Library library);
    // Writes the index through a temporary file and a rename (index_file.h).
    void save(const std::string& path) const;
    // The hash of the index's sections, equal to the saved file's content hash.
    uint64_t content_hash() const;
    // From now on the rerank reads `rows`, count() x dim() f16 / bf16 patterns of `type` (the ext library's;
    // the caller's, outliving the index), instead of the float32 vectors of build() or load(), which must
    // be those rows exactly widened (the typed kernels then give the same scores, bit for bit) and need
    // not be kept.
    void rerank_from_halves(ElementType type, const uint16_t* rows);

    // The k best of every query: the `probe` nearest lists scanned, the best `rerank` (>= k) re-scored
    // exactly. Queries are split over `threads` workers; the result does not depend on their number.
    IvfSearchResult search(const Matrix& queries, int32_t k, int32_t probe, int32_t rerank, int threads) const;

    Metric metric() const { return metric_; }
    int32_t lists() const { return lists_; }
    int32_t subspaces() const { return codebook_.subspaces; }
    IvfEncoding encoding() const { return encoding_; }
    int32_t dim() const { return dim_; }
    int32_t count() const { return count_; }
    uint64_t list_size(int32_t list) const { return offsets_[static_cast<size_t>(list) + 1] - offsets_[static_cast<size_t>(list)]; }
    // Bytes the index holds beside the base vectors: codes, blocks, ids, centroids, codebooks.
    uint64_t memory_bytes() const;

  private:
    IvfPqIndex(const Matrix& base, Metric metric, Library library) : base_(&base), metric_(metric), library_(library) {}
    struct Sections;
    Sections sections() const;
    void make_blocks();
    void search_one(const float* query, const float* coarse_scores, IvfScratch* s) const;  // into s->candidates

    const Matrix* base_;
    ElementType rerank_type_ = ElementType::f32;
    const uint16_t* rerank_halves_ = nullptr;
    Metric metric_;
    Library library_;
    int32_t dim_ = 0, count_ = 0, lists_ = 0;
    IvfEncoding encoding_ = IvfEncoding::raw;
    IvfPqSettings settings_;             // as built (the file keeps them for the record)
    uint64_t base_checksum_ = 0;         // index_checksum of the base vectors' bytes
    std::vector<float> centroids_;       // lists x dim
    PqCodebook codebook_;
    std::vector<uint64_t> offsets_;      // lists + 1: list l holds positions [offsets[l], offsets[l + 1])
    std::vector<int32_t> ids_;           // per position, the base id (ascending within a list)
    std::vector<uint8_t> codes_;         // per position, M code bytes
    std::vector<uint64_t> block_offsets_;  // lists + 1, in blocks of 32 positions
    std::vector<uint8_t> blocks_;        // per block, per subspace 32 bytes (padding: code 0)
};

}  // namespace ostrel_search
