/*
 * Builds, saves, loads and searches an inverted-file PQ index. build() trains coarse centroids,
 * assigns the base vectors to lists, trains the codebook and lays codes and ids out by position,
 * where offsets_ splits the positions into lists. load() restores the same arrays after checking
 * them against the base, and both end with make_blocks(), which derives the block layout that
 * search scans. search() scores queries against the centroids in groups and hands them one at a
 * time to search_one(), which fills the scratch's candidate heap; the exact rerank then picks the
 * final k. The scratch belongs to one worker, while the index itself is only read during a search.
 */
#include "ivf_pq.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "exact.h"
#include "index_common.h"
#include "index_file.h"
#include "pq_search.h"
#include "topk.h"

namespace ostrel_search {
namespace {

constexpr uint32_t kKind = static_cast<uint32_t>(IndexKind::ivf_pq);
constexpr uint32_t kVersion = 1;
// Section tags are part of the file format: sections() writes under them and load() reads under
// them, so changing one makes the two disagree about files already saved.
constexpr uint32_t kParams = section_tag("PARM");
constexpr uint32_t kCentroidsTag = section_tag("CENT");
constexpr uint32_t kCodebook = section_tag("BOOK");
constexpr uint32_t kOffsets = section_tag("LIST");
constexpr uint32_t kIds = section_tag("IDS_");
constexpr uint32_t kCodes = section_tag("CODE");
constexpr int32_t kWidth = 512;  // the 512-bit order: the ext library runs it on every CPU

// Points per _many call when assigning to lists: a tile of 256 x lists scores (1 MiB at 1,024 lists), so
// the centroids pass through the cache once per 256 points (measured 5 % faster than 64 at d = 784).
constexpr size_t kAssignChunk = 256;
// Queries per coarse _many call and per worker chunk.
constexpr size_t kQueryChunk = 16;

// A steady clock is not moved by changes to the system time, so a step's duration cannot come out
// negative.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The key of a coarse score: smaller is nearer (the squared distance, the negated dot product).
float coarse_key(const MetricKernels& mk, float score) { return mk.similarity ? -score : score; }

// The nearest of `lists` centroids for each row of `rows` (a chunk of kAssignChunk rows at a time, each
// row on its own, so the split does not matter); ties and NaN keep the smaller list.
void assign_rows(const KernelTable& library, const MetricKernels& mk, const float* centroids, int32_t lists,
                 const float* rows, size_t count, int32_t dim, int threads, int32_t* out) {
    // Threads write disjoint elements of `out` and only read the centroids, so no lock is needed.
    // The score buffer holds one tile and is reused for the tiles of the range.
    parallel_for(count, kAssignChunk, threads, [&](size_t begin, size_t end, int) {
        std::vector<float> scores(kAssignChunk * static_cast<size_t>(lists));
        for (size_t first = begin; first < end; first += kAssignChunk) {
            // The last tile may be short: a range of 600 rows runs as 256, 256 and 88. Its scores
            // still lie `lists` apart, so row i starts at i * lists whatever n is.
            const size_t n = std::min(kAssignChunk, end - first);
            (library.*mk.exact_many)(kWidth, rows + first * static_cast<size_t>(dim), dim, static_cast<int64_t>(n),
                                     centroids, dim, lists, dim, scores.data(), lists);
            for (size_t i = 0; i < n; ++i) {
                const float* s = scores.data() + i * static_cast<size_t>(lists);
                // Starting at list 0 with an infinite key and replacing only on a strictly smaller
                // one gives a valid list for any input. A NaN compares false, so a row whose
                // scores are all NaN lands in list 0; keys 3, 1, 1 choose list 1, not 2.
                int32_t best = 0;
                float best_key = std::numeric_limits<float>::infinity();
                for (int32_t c = 0; c < lists; ++c) {
                    const float key = coarse_key(mk, s[c]);
                    if (key < best_key) best_key = key, best = c;
                }
                out[first + i] = best;
            }
        }
    });
}

// Lloyd's k-means over the sample (rows of dim floats): assignments in parallel, centroid sums in sample
// order in double on one thread, an emptied list restarted at a seeded sample point.
std::vector<float> train_coarse(const KernelTable& library, const MetricKernels& mk, const Matrix& sample,
                                int32_t lists, int32_t iterations, uint64_t seed, int threads) {
    // Needs 1 <= lists <= sample rows. build() ensures it by checking lists against the base and
    // by never sampling fewer rows than lists.
    const size_t d = static_cast<size_t>(sample.dim), n = static_cast<size_t>(sample.rows);
    const size_t l_count = static_cast<size_t>(lists);
    std::mt19937_64 rng(seed);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::vector<float> centroids(l_count * d);
    // A partial Fisher-Yates shuffle: step c swaps a position drawn from [c, n - 1] into place c,
    // so no position is drawn twice. With lists > n the range would turn invalid. Rows with equal
    // values can still give equal centroids.
    for (size_t c = 0; c < l_count; ++c) {  // distinct sample points
        std::uniform_int_distribution<size_t> pick(c, n - 1);
        std::swap(order[c], order[pick(rng)]);
        std::copy_n(sample.row(order[c]), d, centroids.data() + c * d);
    }
    std::vector<int32_t> assignment(n);
    std::vector<double> sums(l_count * d);
    std::vector<size_t> counts(l_count);
    // Restarts draw from the same generator after the initial picks, and in list order on one
    // thread, so the seed alone fixes the sequence of draws.
    std::uniform_int_distribution<size_t> any(0, n - 1);
    for (int32_t it = 0; it < iterations; ++it) {
        assign_rows(library, mk, centroids.data(), lists, sample.data.data(), n, sample.dim, threads,
                    assignment.data());
        // Sums and counts belong to one iteration; leftovers would mix in points by their previous
        // assignment.
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), size_t{0});
        for (size_t i = 0; i < n; ++i) {
            const size_t c = static_cast<size_t>(assignment[i]);
            ++counts[c];
            const float* x = sample.row(i);
            double* s = sums.data() + c * d;
            // Floating-point addition depends on its order, so summing in parallel could change
            // the last bits of a centroid with the thread count. The fixed sample order prevents
            // that, and double limits the rounding over large lists.
            for (size_t k = 0; k < d; ++k) s[k] += static_cast<double>(x[k]);
        }
        for (size_t c = 0; c < l_count; ++c) {
            // Also keeps the mean below from dividing by zero. The restart point is drawn from the
            // whole sample, so it may equal another centroid; the next iteration's ties then go to
            // the smaller list.
            if (counts[c] == 0) {
                std::copy_n(sample.row(any(rng)), d, centroids.data() + c * d);
                continue;
            }
            for (size_t k = 0; k < d; ++k)
                centroids[c * d + k] = static_cast<float>(sums[c * d + k] / static_cast<double>(counts[c]));
        }
    }
    // The centroids moved after the last assignment, so `assignment` is out of date here and is
    // not returned; build() assigns the whole base again. With zero iterations the initial sample
    // points come back unchanged.
    return centroids;
}

// Rows [first, first + count) of `base` as PQ sees them: the vector, or its offset from its list's centroid.
Matrix encoded_rows(const Matrix& base, size_t first, size_t count, IvfEncoding encoding,
                    const std::vector<float>& centroids, const int32_t* list_of) {
    // The rows are copied because the residual is subtracted in place and the base must stay as it
    // is. list_of[0] belongs to row `first`, not to row 0, so callers pass a pointer already
    // advanced by `first`.
    Matrix m;
    m.rows = static_cast<int32_t>(count);
    m.dim = base.dim;
    const size_t d = static_cast<size_t>(base.dim);
    m.data.assign(base.row(first), base.row(first) + count * d);
    if (encoding == IvfEncoding::residual)
        for (size_t i = 0; i < count; ++i) {
            const float* c = centroids.data() + static_cast<size_t>(list_of[i]) * d;
            for (size_t k = 0; k < d; ++k) m.data[i * d + k] -= c[k];
        }
    return m;
}

// Covers the bytes of the floats and not the shape: 2 x 6 and 3 x 4 matrices of the same values
// hash alike. load() therefore compares dimension and count separately.
uint64_t checksum_of(const Matrix& base) {
    return index_checksum(base.data.data(), base.data.size() * sizeof(float));
}

}  // namespace

const char* encoding_name(IvfEncoding encoding) { return encoding == IvfEncoding::raw ? "raw" : "residual"; }

// Compares with encoding_name(), so the accepted spellings are the printed ones. On unknown text
// it returns false and leaves *encoding untouched.
bool parse_encoding(const std::string& text, IvfEncoding* encoding) {
    for (IvfEncoding e : {IvfEncoding::residual, IvfEncoding::raw})
        if (text == encoding_name(e)) {
            *encoding = e;
            return true;
        }
    return false;
}

// One worker's memory for a query: coarse scores, the list ranking, tables, bulk scores, the heaps.
struct IvfScratch {
    std::vector<float> coarse;  // kQueryChunk x lists
    TopK lists;
    std::vector<const float*> books;  // codebook of subspace m
    // The vectors sized by search() are reused from query to query: residual holds dim floats,
    // table one float per subspace and codebook entry, best one float per subspace.
    std::vector<float> residual, table, best;
    QuantizedTables quantized;
    std::vector<float> scores;
    TopK candidates;
    // search() zeroes this before a query and search_one() only adds to it.
    uint64_t scanned = 0;
    // The two heaps are bounded by these capacities, so memory per worker does not grow with the
    // number of codes scanned.
    IvfScratch(size_t probe, size_t rerank) : lists(probe), candidates(rerank) {}
};

// Codes are counted twice because they are held twice: codes_ in position order for the file and
// the hash, blocks_ rearranged for the scan. With 32 subspaces, a vector costs 32 bytes in codes_,
// 32 or more in blocks_ with padding, and 4 for its id.
uint64_t IvfPqIndex::memory_bytes() const {
    return codes_.size() + blocks_.size() + ids_.size() * 4 + centroids_.size() * 4 +
           codebook_.centroids.size() * 4 + (offsets_.size() + block_offsets_.size()) * 8;
}

IvfPqIndex IvfPqIndex::build(const Matrix& base, Metric metric, const IvfPqSettings& s, Library library,
                             IvfBuildTimes* times) {
    const MetricKernels& mk = kernels_of(metric);
    if (mk.normalized) throw InputError("the IVF-PQ index scores l2 and dot; for the cosine, normalize the vectors and use dot");
    // An empty base is refused here too, as no list count is both at least 1 and at most 0.
    if (s.lists < 1 || s.lists > base.rows)
        throw InputError("--lists " + std::to_string(s.lists) + " needs from 1 to the " + std::to_string(base.rows) +
                         " base vectors");
    if (base.rows < kCentroids)
        throw InputError("PQ training needs at least 256 base vectors, the data has " + std::to_string(base.rows));
    if (s.subspaces < 1 || base.dim % s.subspaces != 0)
        throw InputError("--subspaces " + std::to_string(s.subspaces) + " does not divide the dimension " +
                         std::to_string(base.dim));
    const KernelTable& table = kernels(library);
    IvfPqIndex index(base, metric, library);
    index.dim_ = base.dim;
    index.count_ = base.rows;
    index.lists_ = s.lists;
    index.encoding_ = s.encoding;
    index.settings_ = s;
    index.base_checksum_ = checksum_of(base);
    IvfBuildTimes t;

    // One seeded sample for both k-means.
    auto t0 = std::chrono::steady_clock::now();
    std::vector<size_t> ids(static_cast<size_t>(base.rows));
    std::iota(ids.begin(), ids.end(), size_t{0});
    std::mt19937_64 rng(s.seed);
    std::shuffle(ids.begin(), ids.end(), rng);
    // The sample is raised to at least the list count and the codebook size, then capped at the
    // base. With train = 1000 and 2048 lists over a million vectors it is 2048; with train = 65536
    // over 5000 vectors it is all 5000.
    const size_t sample_count = std::min(ids.size(), static_cast<size_t>(std::max({s.train, s.lists, kCentroids})));
    ids.resize(sample_count);
    std::sort(ids.begin(), ids.end());  // sample order = id order
    const size_t d = static_cast<size_t>(base.dim);
    Matrix sample;
    sample.rows = static_cast<int32_t>(sample_count);
    sample.dim = base.dim;
    sample.data.resize(sample_count * d);
    for (size_t i = 0; i < sample_count; ++i) std::copy_n(base.row(ids[i]), d, sample.data.data() + i * d);
    Progress coarse_progress("coarse k-means (" + std::to_string(s.lists) + " lists)", 1, s.quiet);
    // seed, seed + 1 and seed + 2 start separate generators for the sample, the coarse k-means and
    // PQ training, so a change in how many numbers one step draws does not shift the others.
    index.centroids_ = train_coarse(table, mk, sample, s.lists, s.coarse_iterations, s.seed + 1, s.threads);
    t.coarse = seconds_since(t0);
    coarse_progress.finish(t.coarse);

    t0 = std::chrono::steady_clock::now();
    // From here the centroids must not change: list_of decides both where a vector is stored and
    // which centroid its residual is taken from.
    std::vector<int32_t> list_of(static_cast<size_t>(base.rows));
    assign_rows(table, mk, index.centroids_.data(), s.lists, base.data.data(), list_of.size(), base.dim, s.threads,
                list_of.data());
    t.assign = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    if (s.encoding == IvfEncoding::residual) {
        std::vector<int32_t> sample_lists(sample_count);
        // Sample row i is base row ids[i], so its list is looked up through ids. This relies on
        // ids still being in the order in which the sample was copied.
        for (size_t i = 0; i < sample_count; ++i) sample_lists[i] = list_of[ids[i]];
        sample = encoded_rows(sample, 0, sample_count, s.encoding, index.centroids_, sample_lists.data());
    }
    TrainingSettings training;
    training.subspaces = s.subspaces;
    training.sample = static_cast<int32_t>(sample_count);
    training.iterations = s.pq_iterations;
    training.seed = s.seed + 2;
    training.preferred_width = kWidth;
    training.threads = s.threads;
    training.quiet = s.quiet;
    training.library = library;
    index.codebook_ = train_pq(sample, training);
    // Gives up the sample's rows before encoding allocates its own arrays.
    sample = Matrix();
    t.pq_training = seconds_since(t0);

    // Positions: lists in order, ids ascending inside each (a counting sort by list).
    t0 = std::chrono::steady_clock::now();
    const size_t l_count = static_cast<size_t>(s.lists), m = static_cast<size_t>(s.subspaces);
    // Counts go one slot up, so the running sum turns them into starts. For list_of = {1, 0, 1}
    // and two lists, the counts {0, 1, 2} become offsets {0, 1, 3}: list 0 holds position 0, list
    // 1 holds positions 1 and 2.
    index.offsets_.assign(l_count + 1, 0);
    for (int32_t l : list_of) ++index.offsets_[static_cast<size_t>(l) + 1];
    for (size_t l = 0; l < l_count; ++l) index.offsets_[l + 1] += index.offsets_[l];
    // A separate write cursor per list, because advancing offsets_ itself would destroy the list
    // starts.
    std::vector<uint64_t> next(index.offsets_.begin(), index.offsets_.end() - 1);
    index.ids_.resize(list_of.size());
    std::vector<uint64_t> position(list_of.size());
    for (size_t i = 0; i < list_of.size(); ++i) {
        // Walking the ids upward makes them ascend within a list, which load() insists on. In the
        // example above the positions are {1, 0, 2} and ids_ becomes {1, 0, 2}.
        position[i] = next[static_cast<size_t>(list_of[i])]++;
        index.ids_[position[i]] = static_cast<int32_t>(i);
    }
    // Codes in id order, a chunk of rows at a time (a residual copy of the whole base is never held).
    constexpr size_t kEncodeChunk = 16384;
    index.codes_.resize(list_of.size() * m);
    Progress encode_progress("encoding", list_of.size(), s.quiet);
    for (size_t first = 0; first < list_of.size(); first += kEncodeChunk) {
        const size_t n = std::min(kEncodeChunk, list_of.size() - first);
        const Matrix rows = encoded_rows(base, first, n, s.encoding, index.centroids_, list_of.data() + first);
        const PqCodes codes = encode(rows, index.codebook_, kWidth, s.threads, true, library);
        // Rows are encoded in id order but stored by position, so codes are scattered: the M bytes
        // of base row first + i start at position[first + i] * M.
        for (size_t i = 0; i < n; ++i)
            std::copy_n(codes.code_array(i), m, index.codes_.data() + position[first + i] * m);
        encode_progress.update(first + n);
    }
    // Must follow the last encoded chunk, since the blocks are copied from codes_.
    index.make_blocks();
    t.encoding = seconds_since(t0);
    encode_progress.finish(t.encoding);
    if (times != nullptr) *times = t;
    return index;
}

// Needs lists_, the codebook's subspace count, offsets_ and codes_ to be final. It rebuilds both
// block arrays from scratch and leaves codes_ as it was.
void IvfPqIndex::make_blocks() {
    const size_t l_count = static_cast<size_t>(lists_), m = static_cast<size_t>(codebook_.subspaces);
    block_offsets_.assign(l_count + 1, 0);
    // Rounds up, so that a list starts on a block of its own: 33 vectors take 2 blocks, an empty
    // list takes none.
    for (size_t l = 0; l < l_count; ++l)
        block_offsets_[l + 1] = block_offsets_[l] + (offsets_[l + 1] - offsets_[l] + kBlockNeighbours - 1) / kBlockNeighbours;
    // The zero fill supplies the padding. Those slots get scored with the rest of their block, and
    // search_one() drops the scores by count.
    blocks_.assign(block_offsets_[l_count] * m * kBlockNeighbours, 0);
    for (size_t l = 0; l < l_count; ++l)
        for (uint64_t p = offsets_[l]; p < offsets_[l + 1]; ++p) {
            // The layout groups bytes by subspace within a block. The vector at j = 35 of its list
            // goes to block 1, slot 3, and its code for subspace 1 to byte 1 * 32 + 3 = 35 of that
            // block.
            const uint64_t j = p - offsets_[l];
            uint8_t* block = blocks_.data() + (block_offsets_[l] + j / kBlockNeighbours) * m * kBlockNeighbours;
            for (size_t s = 0; s < m; ++s) block[s * kBlockNeighbours + j % kBlockNeighbours] = codes_[p * m + s];
        }
}

// The file's sections; the parameter fields live with them.
struct IvfPqIndex::Sections {
    FieldWriter params;
    std::vector<IndexSection> list;
};

// The list points into the index's own arrays without copying them, so it is valid only while the
// index lives and is unchanged.
IvfPqIndex::Sections IvfPqIndex::sections() const {
    Sections out;
    FieldWriter& p = out.params;
    // Fields carry no names, so their order and widths are the format: load() must read them in
    // exactly this sequence. The thread count and the quiet flag are not written, as they do not
    // shape the index.
    p.u32(metric_field(metric_));
    p.u32(static_cast<uint32_t>(encoding_));
    p.i32(dim_);
    p.i32(count_);
    p.i32(lists_);
    p.i32(codebook_.subspaces);
    p.i32(settings_.train);
    p.i32(settings_.coarse_iterations);
    p.i32(settings_.pq_iterations);
    p.u64(settings_.seed);
    p.u64(base_checksum_);
    // The blocks are left out because load() derives them again from the offsets and codes;
    // neither the file nor the content hash depends on the block layout.
    out.list = {p.section(kParams),
                {kCentroidsTag, centroids_.data(), centroids_.size() * sizeof(float)},
                {kCodebook, codebook_.centroids.data(), codebook_.centroids.size() * sizeof(float)},
                {kOffsets, offsets_.data(), offsets_.size() * sizeof(uint64_t)},
                {kIds, ids_.data(), ids_.size() * sizeof(int32_t)},
                {kCodes, codes_.data(), codes_.size()}};
    return out;
}

uint64_t IvfPqIndex::content_hash() const { return index_content_hash(kKind, kVersion, sections().list); }

void IvfPqIndex::save(const std::string& path) const { write_index_file(path, kKind, kVersion, sections().list); }

IvfPqIndex IvfPqIndex::load(const std::string& path, const Matrix& base, Library library) {
    IndexFileReader file(path, kKind, kVersion, "an IVF-PQ index");
    FieldReader p(file, kParams);
    const Metric metric = metric_from_field(p.u32(), file);
    const uint32_t encoding = p.u32();
    // The declarators are evaluated left to right, so the four reads happen in the order in which
    // sections() wrote them.
    const int32_t dim = p.i32(), count = p.i32(), lists = p.i32(), subspaces = p.i32();
    IvfPqSettings s;
    s.train = p.i32();
    s.coarse_iterations = p.i32();
    s.pq_iterations = p.i32();
    s.seed = p.u64();
    const uint64_t checksum = p.u64();
    p.finish();
    if (kernels_of(metric).normalized) file.fail("an index of metric " + std::string(metric_name(metric)) + ", which IVF-PQ does not score");
    // Checked while still an integer, before the cast to IvfEncoding further down; only 0 and 1
    // pass.
    if (encoding > static_cast<uint32_t>(IvfEncoding::raw)) file.fail("unknown encoding " + std::to_string(encoding));
    if (dim != base.dim)
        file.fail("built for dimension " + std::to_string(dim) + ", the data has " + std::to_string(base.dim));
    if (count != base.rows)
        file.fail("built over " + std::to_string(count) + " vectors, the data has " + std::to_string(base.rows));
    if (lists < 1 || lists > count) file.fail("list count " + std::to_string(lists) + " out of range");
    if (subspaces < 1 || dim % subspaces != 0)
        file.fail("subspace count " + std::to_string(subspaces) + " does not divide the dimension");
    // Hashes all the base vectors, so it runs after the checks that cost nothing. It also catches
    // a base of the right shape whose rows were changed or reordered.
    if (checksum != checksum_of(base)) file.fail("built over other vectors than these (their checksum differs)");

    IvfPqIndex index(base, metric, library);
    index.dim_ = dim;
    index.count_ = count;
    index.lists_ = lists;
    index.encoding_ = static_cast<IvfEncoding>(encoding);
    s.lists = lists;
    s.subspaces = subspaces;
    s.encoding = index.encoding_;
    index.settings_ = s;
    index.base_checksum_ = checksum;
    // Widened to 64 bits before multiplying, since a product such as n * m can exceed 32 bits.
    const uint64_t n = static_cast<uint64_t>(count), l = static_cast<uint64_t>(lists), d = static_cast<uint64_t>(dim);
    const uint64_t m = static_cast<uint64_t>(subspaces);
    // Every length below follows from fields checked against the data: no product exceeds the data's size
    // times the subspace count.
    index.centroids_ = file.read_array<float>(kCentroidsTag, l * d);
    index.codebook_.subspaces = subspaces;
    index.codebook_.sub_dim = dim / subspaces;
    index.codebook_.centroids = file.read_array<float>(kCodebook, static_cast<uint64_t>(kCentroids) * d);
    index.offsets_ = file.read_array<uint64_t>(kOffsets, l + 1);
    // A first offset of 0, a last of n and ascending order together bound each offset to 0..n,
    // which keeps the loops below and the later scans inside ids_ and the codes. Equal neighbours
    // are allowed: they are empty lists.
    if (index.offsets_.front() != 0 || index.offsets_.back() != n ||
        !std::is_sorted(index.offsets_.begin(), index.offsets_.end()))
        file.fail("list offsets are not an ascending split of the " + std::to_string(count) + " vectors");
    index.ids_ = file.read_array<int32_t>(kIds, n);
    std::vector<bool> seen(static_cast<size_t>(n), false);
    for (size_t li = 0; li < static_cast<size_t>(l); ++li)
        for (uint64_t q = index.offsets_[li]; q < index.offsets_[li + 1]; ++q) {
            const int32_t id = index.ids_[q];
            // The range tests come first because `seen` is indexed by the id. The n positions hold
            // n in-range ids without repeats, so each vector occurs exactly once. With lists of
            // sizes 2 and 1, ids {0, 2, 1} pass, while {2, 0, 1} fail for descending inside the
            // first list.
            if (id < 0 || id >= count || seen[static_cast<size_t>(id)] ||
                (q > index.offsets_[li] && id <= index.ids_[q - 1]))
                file.fail("list ids are not each vector once, ascending within a list");
            seen[static_cast<size_t>(id)] = true;
        }
    // Code bytes need no range check: a codebook has 256 entries per subspace, so any byte value
    // names one.
    index.codes_ = file.read_array<uint8_t>(kCodes, n * m);
    const auto finite = [](const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    };
    // A NaN or infinity here would spread into the coarse scores or the lookup tables, and from
    // there into the ranking.
    if (!finite(index.centroids_) || !finite(index.codebook_.centroids))
        file.fail("a coarse centroid or a PQ codebook entry is not finite");
    index.make_blocks();
    return index;
}

// `coarse` is this query's row of raw scores, one per list and not yet turned into keys. The
// scratch must be sized as search() does it; the result is left in s->candidates, with approximate
// keys.
void IvfPqIndex::search_one(const float* query, const float* coarse, IvfScratch* s) const {
    const MetricKernels& mk = kernels_of(metric_);
    const KernelTable& library = kernels(library_);
    const size_t d = static_cast<size_t>(dim_), m = static_cast<size_t>(codebook_.subspaces);
    // The probe nearest lists, ties to the smaller list.
    s->lists.clear();
    s->lists.push_in_id_order(static_cast<size_t>(lists_), 0, [&](size_t l) { return coarse_key(mk, coarse[l]); });
    const CandidateList probed = s->lists.sorted();
    // Fills the float table for `from` and quantizes it into s->quantized, replacing the previous
    // table. What a BulkInput reads through its pointers therefore changes with the next call.
    auto build_table = [&](const float* from) {
        (library.*mk.table)(s->books.data(), codebook_.subspaces, codebook_.sub_dim, kCentroids, from, s->table.data(),
                            s->best.data());
        quantize_rows(s->table.data(), s->best.data(), codebook_.subspaces, mk.similarity, &s->quantized);
    };
    // Residual l2 needs the table of q - c per list; raw, and residual dot (<q, c> + <q, r>), one table.
    const bool table_per_list = encoding_ == IvfEncoding::residual && !mk.similarity;
    if (!table_per_list) build_table(query);
    s->candidates.clear();
    const int64_t block_stride = static_cast<int64_t>(m) * kBlockNeighbours;
    // Counted in blocks so that the scores of one chunk, padding included, fit the kScanChunk
    // floats of s->scores.
    constexpr uint64_t kChunkBlocks = kScanChunk / kBlockNeighbours;
    for (const auto& entry : probed) {
        const size_t l = static_cast<size_t>(entry.second);
        if (table_per_list) {
            const float* c = centroids_.data() + l * d;
            for (size_t k = 0; k < d; ++k) s->residual[k] = query[k] - c[k];
            build_table(s->residual.data());
        }
        // Built after build_table(), because delta and base are copied from the current table and
        // differ per list when the table does.
        BulkInput in{s->quantized.entries.data(), s->quantized.delta, s->quantized.base, nullptr, 0.0f, 0.0f, 0.0f,
                     codebook_.subspaces};
        // Uses the raw score, not the key: bulk scores grow with similarity, so <q, c> is added
        // with its own sign. Without it, candidates of different lists would not be comparable in
        // the shared heap.
        if (encoding_ == IvfEncoding::residual && mk.similarity) in.base = s->quantized.base + coarse[l];
        const uint64_t first = offsets_[l], size = offsets_[l + 1] - first;
        s->scanned += size;
        // An empty list does not enter the loop. b counts blocks from the list's start, so the ids
        // and the blocks advance together.
        for (uint64_t b = 0; b * kBlockNeighbours < size; b += kChunkBlocks) {
            const uint64_t count = std::min(kChunkBlocks, block_offsets_[l + 1] - block_offsets_[l] - b);
            mk.bulk_many(library, in, blocks_.data() + (block_offsets_[l] + b) * m * kBlockNeighbours, block_stride,
                         static_cast<int64_t>(count), s->scores.data());
            // Leaves out the padding of the last block: a list of 70 vectors fills 3 blocks, and
            // if one chunk takes them all, min(96, 70) = 70 scores are read. Past that, ids[j]
            // would belong to the next list.
            const uint64_t valid = std::min(count * kBlockNeighbours, size - b * kBlockNeighbours);
            const int32_t* ids = ids_.data() + first + b * kBlockNeighbours;
            for (uint64_t j = 0; j < valid; ++j) {  // bulk scores grow with similarity
                // Negated because the heap keeps the smallest keys. Ids ascend within a list but
                // start over in the next one, so this uses the plain push and not the id-ordered
                // one used for the lists.
                const float key = -s->scores[j];
                s->candidates.push(key, ids[j]);
            }
        }
    }
}

void IvfPqIndex::rerank_from_halves(ElementType type, const uint16_t* rows) {
    // Throws before any field is changed, so a refused call leaves the index reranking from its
    // former rows.
    if (!is_half(type) || library_ != Library::ext)
        throw std::invalid_argument("rerank_from_halves: f16 or bf16 rows, scored by the ext library");
    rerank_type_ = type;
    // search() chooses the source by this pointer alone, and base_ is cleared below, so `rows`
    // must not be null.
    rerank_halves_ = rows;
    base_ = nullptr;
}

IvfSearchResult IvfPqIndex::search(const Matrix& queries, int32_t k, int32_t probe, int32_t rerank,
                                   int threads) const {
    if (queries.dim != dim_)
        throw InputError("queries of dimension " + std::to_string(queries.dim) + " against an index of dimension " +
                         std::to_string(dim_));
    // rerank must reach k because the final k are picked from the reranked candidates only.
    if (k < 1 || rerank < k || probe < 1 || probe > lists_)
        throw InputError("search wants k >= 1, rerank >= k and probe from 1 to " + std::to_string(lists_));
    const MetricKernels& mk = kernels_of(metric_);
    const KernelTable& library = kernels(library_);
    // Built once per search and shared by the workers; base_ is dereferenced only when no
    // half-precision rows were set.
    const ExactScorer scorer = rerank_halves_ != nullptr
                                   ? ExactScorer(rerank_type_, rerank_halves_, count_, dim_, metric_, kWidth)
                                   : ExactScorer(*base_, metric_, kWidth, library_);
    IvfSearchResult result;
    const size_t q_count = static_cast<size_t>(queries.rows), kk = static_cast<size_t>(k);
    result.ids.rows = queries.rows;
    result.ids.k = k;
    // Filled in advance so that a query whose probed lists hold fewer than k vectors keeps -1 and
    // no key in its tail.
    result.ids.ids.assign(q_count * kk, -1);
    result.keys.assign(q_count * kk, kNoKey);
    std::vector<uint64_t> scanned(q_count, 0);
    result.time = parallel_for(q_count, kQueryChunk, threads, [&](size_t begin, size_t end, int) {
        // Allocated once per range of queries and reused within it, so concurrent ranges share no
        // scratch.
        IvfScratch s(static_cast<size_t>(probe), static_cast<size_t>(rerank));
        s.coarse.resize(kQueryChunk * static_cast<size_t>(lists_));
        s.residual.resize(static_cast<size_t>(dim_));
        s.table.resize(static_cast<size_t>(codebook_.subspaces) * kCentroids);
        s.best.resize(static_cast<size_t>(codebook_.subspaces));
        s.scores.resize(kScanChunk);
        // These pointers lead into the index's codebook, which stays the same for all queries, so
        // they are set once here.
        for (int32_t m = 0; m < codebook_.subspaces; ++m) s.books.push_back(codebook_.subspace(m));
        RerankScratch rerank_scratch(kk);
        for (size_t first = begin; first < end; first += kQueryChunk) {
            // The last group may hold fewer than 16 queries; the coarse rows still lie lists_
            // floats apart, which the offset passed to search_one() relies on.
            const size_t n = std::min(kQueryChunk, end - first);
            (library.*mk.exact_many)(kWidth, queries.row(first), dim_, static_cast<int64_t>(n), centroids_.data(),
                                     dim_, lists_, dim_, s.coarse.data(), lists_);
            for (size_t i = 0; i < n; ++i) {
                const size_t q = first + i;
                s.scanned = 0;
                search_one(queries.row(q), s.coarse.data() + i * static_cast<size_t>(lists_), &s);
                scanned[q] = s.scanned;
                // The approximate keys only decide which vectors get here; the order and the keys
                // returned come from the exact scores.
                const CandidateList top =
                    rerank_best(scorer, queries.row(q), 0.0f, s.candidates.sorted(), &rerank_scratch);  // no cosine: no magnitude
                for (size_t c = 0; c < top.size(); ++c) {
                    // Query q writes only its own k slots and its own entry of `scanned`, so
                    // workers need no lock and the split leaves no trace in the result.
                    result.ids.ids[q * kk + c] = top[c].second;
                    result.keys[q * kk + c] = top[c].first;
                }
            }
        }
    });
    // Summed after the workers finish, from per-query counts, so no shared counter is needed:
    // queries that scanned 70 and 33 codes give 103.
    result.candidates = std::accumulate(scanned.begin(), scanned.end(), uint64_t{0});
    return result;
}

}  // namespace ostrel_search
