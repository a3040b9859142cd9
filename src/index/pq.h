// Product quantization as a host trains and stores it: per subspace 256 centroids found by k-means,
// one code byte per subspace per base vector, and the same codes transposed into 32-neighbour blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "dataset.h"
#include "kernels.h"

namespace ostrel_search {

constexpr int32_t kCentroids = 256;  // one code byte per subspace
constexpr int32_t kBlockNeighbours = 32;

// Subspace m covers dimensions [m * sub_dim, (m + 1) * sub_dim); its codebook is 256 centroids of
// sub_dim floats, back to back.
struct PqCodebook {
    int32_t subspaces = 0;
    int32_t sub_dim = 0;
    std::vector<float> centroids;  // subspaces x 256 x sub_dim
    const float* subspace(int32_t m) const {
        return centroids.data() + static_cast<size_t>(m) * kCentroids * static_cast<size_t>(sub_dim);
    }
};

struct PqCodes {
    int32_t count = 0;
    int32_t subspaces = 0;
    std::vector<uint8_t> codes;   // count x subspaces: the code array of vector i at i * subspaces
    std::vector<uint8_t> blocks;  // per block of 32 vectors, per subspace 32 bytes: byte j = vector 32b + j
    int32_t block_count() const { return (count + kBlockNeighbours - 1) / kBlockNeighbours; }
    const uint8_t* code_array(size_t i) const { return codes.data() + i * static_cast<size_t>(subspaces); }
    const uint8_t* block(size_t b) const {
        return blocks.data() + b * static_cast<size_t>(subspaces) * kBlockNeighbours;
    }
};

struct TrainingSettings {
    int32_t subspaces = 32;
    int32_t sample = 16384;  // training vectors (at most the base count, at least 256)
    int32_t iterations = 8;
    uint64_t seed = 1;
    int32_t preferred_width = 512;
    int threads = 1;
    bool quiet = false;
    Library library = Library::core;  // whose euclidean_many scores the assignments
};

// Lloyd's k-means in each subspace over a seeded sample of the base vectors, distances from
// euclidean_f32 (through the library's euclidean_many); an emptied cluster restarts at a sample point.
// Subspaces are spread over the threads, each trained on one: the codebook does not depend on the
// thread count, and with the ext library not on the CPU either.
PqCodebook train_pq(const Matrix& base, const TrainingSettings& settings);

// Nearest centroid per subspace for every vector, then the 32-neighbour blocks (the last block padded
// with code 0).
PqCodes encode(const Matrix& vectors, const PqCodebook& codebook, int32_t preferred_width, int threads, bool quiet,
               Library library = Library::core);

// Code blocks from code arrays: block b, subspace m, byte j = codes of vector 32b + j in subspace m.
std::vector<uint8_t> transpose_into_blocks(const std::vector<uint8_t>& codes, int32_t count, int32_t subspaces);

}  // namespace ostrel_search
