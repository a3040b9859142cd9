/*
 * Trains product quantization codebooks with k-means and turns vectors into code bytes. Training
 * and encoding share one nearest-centroid search, which scores vectors in batches against a whole
 * codebook and hands each winner to a callback. train_pq draws one sample of row ids, then trains
 * each subspace separately into its own slice of the centroid array. encode fills the code arrays
 * in parallel and, once all workers are done, derives the block layout from them.
 */
#include "pq.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

#include "parallel.h"

namespace ostrel_search {
namespace {

// For each of `count` vectors at x + i * stride (sub_dim floats each), the index of the nearest of the
// 256 centroids of one codebook (first of equals; a NaN distance never wins), through the kernel
// table's euclidean_many over blocks of kNearestBlock vectors x 256 centroids. store(i, c) takes each.
// Swapping the two operands of a squared distance changes no bit ((a - b)^2 and (b - a)^2 round alike).
constexpr size_t kNearestBlock = 128;

template <class Store>
void nearest_centroids(const KernelTable& kernels, const float* codebook, int32_t sub_dim, const float* x,
                       int64_t stride, size_t count, int32_t width, std::vector<float>* scratch, Store store) {
    // Room for 128 x 256 distances; the caller keeps the vector, so repeated calls reuse its
    // memory.
    scratch->resize(kNearestBlock * kCentroids);
    for (size_t first = 0; first < count; first += kNearestBlock) {
        // The last batch may be short: 300 vectors run as 128, 128 and 44.
        const size_t n = std::min(kNearestBlock, count - first);
        kernels.euclidean_many(width, x + static_cast<int64_t>(first) * stride, stride, static_cast<int64_t>(n),
                               codebook, sub_dim, kCentroids, sub_dim, scratch->data(), kCentroids);
        for (size_t i = 0; i < n; ++i) {
            const float* d = scratch->data() + i * kCentroids;
            int32_t best = 0;
            // If no distance is below infinity, best stays 0, so store still receives a valid
            // centroid index.
            float best_distance = std::numeric_limits<float>::infinity();
            for (int32_t c = 0; c < kCentroids; ++c)
                if (d[c] < best_distance) {
                    best_distance = d[c];
                    best = c;
                }
            store(first + i, best);
        }
    }
}

// Lloyd's iterations over one subspace's sample. The centroid sums run in sample order, in double, on
// one thread: the result does not depend on the thread count.
void train_subspace(const KernelTable& kernels, const std::vector<float>& sample, size_t sample_count,
                    int32_t sub_dim, int32_t iterations, uint64_t seed, int32_t width, float* codebook) {
    const size_t d = static_cast<size_t>(sub_dim);
    std::mt19937_64 rng(seed);
    // Start from 256 distinct sample points.
    std::vector<size_t> order(sample_count);
    std::iota(order.begin(), order.end(), size_t{0});
    for (size_t c = 0; c < kCentroids; ++c) {
        // A partial shuffle: position c is drawn from the positions not yet fixed, so no sample
        // index is taken twice. If c = 0 draws 7, index 7 moves to the front and later draws start
        // at position 1. This needs at least 256 sample points, or the range would become empty.
        // Equal points at different indices can still give equal centroids.
        std::uniform_int_distribution<size_t> pick(c, sample_count - 1);
        std::swap(order[c], order[pick(rng)]);
        std::copy_n(sample.data() + order[c] * d, d, codebook + c * d);
    }
    std::vector<int32_t> assignment(sample_count);
    std::vector<float> distances;
    std::vector<double> sums(kCentroids * d);
    std::vector<size_t> counts(kCentroids);
    std::uniform_int_distribution<size_t> any(0, sample_count - 1);
    for (int32_t it = 0; it < iterations; ++it) {
        // Assigns the whole sample against the old centroids before any of them moves.
        nearest_centroids(kernels, codebook, sub_dim, sample.data(), sub_dim, sample_count, width, &distances,
                          [&](size_t i, int32_t c) { assignment[i] = c; });
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), size_t{0});
        for (size_t i = 0; i < sample_count; ++i) {
            const size_t c = static_cast<size_t>(assignment[i]);
            ++counts[c];
            for (size_t k = 0; k < d; ++k) sums[c * d + k] += static_cast<double>(sample[i * d + k]);
        }
        for (size_t c = 0; c < kCentroids; ++c) {
            // An empty cluster has no mean: 0 / 0 would make the centroid NaN, and as a NaN
            // distance never wins it would stay empty for good. The replacement point comes from
            // the same generator as the start, so it too follows from the seed.
            if (counts[c] == 0) {
                std::copy_n(sample.data() + any(rng) * d, d, codebook + c * d);
                continue;
            }
            for (size_t k = 0; k < d; ++k)
                codebook[c * d + k] = static_cast<float>(sums[c * d + k] / static_cast<double>(counts[c]));
        }
    }
}

}  // namespace

PqCodebook train_pq(const Matrix& base, const TrainingSettings& settings) {
    PqCodebook book;
    book.subspaces = settings.subspaces;
    // Relies on subspaces dividing dim, or the trailing dimensions would be dropped. For dim 128
    // and 32 subspaces, sub_dim is 4 and the book holds 32 * 256 * 4 = 32768 floats.
    book.sub_dim = base.dim / settings.subspaces;
    book.centroids.resize(static_cast<size_t>(book.subspaces) * kCentroids * static_cast<size_t>(book.sub_dim));
    // One seeded sample of base vectors, shared by all subspaces.
    std::vector<size_t> ids(static_cast<size_t>(base.rows));
    std::iota(ids.begin(), ids.end(), size_t{0});
    std::mt19937_64 rng(settings.seed);
    std::shuffle(ids.begin(), ids.end(), rng);
    // A sample setting of 100 is raised to 256, the number of starting points train_subspace
    // needs, but the base size still limits it. Callers must therefore pass at least 256 rows, as
    // PqIndex::train checks.
    const size_t sample_count = std::min(ids.size(), static_cast<size_t>(std::max(settings.sample, kCentroids)));
    ids.resize(sample_count);

    Progress progress("training (k-means)", static_cast<size_t>(book.subspaces), settings.quiet);
    // Chunks of one subspace; each writes only its own slice of centroids, so no lock is needed.
    parallel_for(
        static_cast<size_t>(book.subspaces), 1, settings.threads,
        [&](size_t begin, size_t end, int) {
            const size_t d = static_cast<size_t>(book.sub_dim);
            std::vector<float> sample(sample_count * d);
            for (size_t m = begin; m < end; ++m) {
                // Packs this subspace's floats back to back, which is the layout train_subspace
                // indexes.
                for (size_t i = 0; i < sample_count; ++i)
                    std::copy_n(base.row(ids[i]) + m * d, d, sample.data() + i * d);
                // The seed depends on m and not on the worker, so scheduling cannot change the
                // result; the + 1 keeps it apart from the seed of the shuffle above.
                train_subspace(kernels(settings.library), sample, sample_count, book.sub_dim, settings.iterations, settings.seed + 1 + m,
                               settings.preferred_width,
                               book.centroids.data() + m * kCentroids * d);
            }
        },
        &progress);
    return book;
}

std::vector<uint8_t> transpose_into_blocks(const std::vector<uint8_t>& codes, int32_t count, int32_t subspaces) {
    const size_t m_count = static_cast<size_t>(subspaces);
    const size_t blocks = (static_cast<size_t>(count) + kBlockNeighbours - 1) / kBlockNeighbours;
    // Zero-filled, so unused places in the last block hold code 0: 70 vectors take 3 blocks, the
    // last with 6 vectors and 26 padded places. Code 0 is also a real centroid, so only the count
    // tells padding from data.
    std::vector<uint8_t> out(blocks * m_count * kBlockNeighbours, 0);
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
        const size_t b = i / kBlockNeighbours, j = i % kBlockNeighbours;
        // With 4 subspaces, vector 33 has b = 1 and j = 1; its code for subspace 1 moves from
        // codes[133] to out[(1 * 4 + 1) * 32 + 1] = out[161].
        for (size_t m = 0; m < m_count; ++m) out[(b * m_count + m) * kBlockNeighbours + j] = codes[i * m_count + m];
    }
    return out;
}

PqCodes encode(const Matrix& vectors, const PqCodebook& codebook, int32_t preferred_width, int threads, bool quiet,
               Library library) {
    PqCodes out;
    out.count = vectors.rows;
    out.subspaces = codebook.subspaces;
    out.codes.resize(static_cast<size_t>(vectors.rows) * static_cast<size_t>(codebook.subspaces));
    const KernelTable& table = kernels(library);
    const size_t m_count = static_cast<size_t>(codebook.subspaces);
    Progress progress("encoding", static_cast<size_t>(vectors.rows), quiet);
    parallel_for(
        static_cast<size_t>(vectors.rows), 512, threads,
        [&](size_t begin, size_t end, int) {
            std::vector<float> distances;
            // Going subspace by subspace lets one call score the whole chunk against one codebook;
            // the stride of vectors.dim steps to the same subspace of the next vector.
            for (size_t m = 0; m < m_count; ++m)
                nearest_centroids(table, codebook.subspace(static_cast<int32_t>(m)), codebook.sub_dim,
                                  vectors.row(begin) + m * static_cast<size_t>(codebook.sub_dim), vectors.dim,
                                  end - begin, preferred_width, &distances, [&](size_t i, int32_t c) {
                                      // i counts from the start of the chunk, so begin is added
                                      // back. Chunks cover separate vectors and therefore write
                                      // separate bytes, and c is below 256, so the cast loses
                                      // nothing.
                                      out.codes[(begin + i) * m_count + m] = static_cast<uint8_t>(c);
                                  });
        },
        &progress);
    out.blocks = transpose_into_blocks(out.codes, out.count, out.subspaces);
    return out;
}

}  // namespace ostrel_search
