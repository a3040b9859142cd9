// Vectors and neighbour lists as the search program holds them, the generated data set, and the
// .fvecs / .ivecs readers (the format of the common ANN benchmark sets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "input_file.h"

namespace ostrel_search {

// A bad input file: the message names the file and the problem.
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Storage on 64-byte boundaries: rows whose size is a multiple of 64 bytes (d = 784, 768, 128, ...)
// then start on a cache line, so no vector load of the kernels splits across two lines (measured with
// malloc's 16-byte alignment: 1.5x the time per pair on the avx512 path, 2x on avx2).
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
    void deallocate(T* p, size_t) { ::operator delete(p, kAlignment); }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const CacheLineAllocator<U>&) const { return false; }
};
using FloatVector = std::vector<float, CacheLineAllocator<float>>;

// Row-major float vectors: row i at data[i * dim].
struct Matrix {
    int32_t rows = 0;
    int32_t dim = 0;
    FloatVector data;
    const float* row(size_t i) const { return data.data() + i * static_cast<size_t>(dim); }
};

// Row-major neighbour ids: the k nearest of query i at ids[i * k], best first.
struct Neighbours {
    int32_t rows = 0;
    int32_t k = 0;
    std::vector<int32_t> ids;
    const int32_t* row(size_t i) const { return ids.data() + i * static_cast<size_t>(k); }
};

// Largest dimension accepted from a file: beyond every common embedding and still small enough that
// one record's byte count cannot overflow.
constexpr int32_t kMaxFileDimension = 1 << 16;

// .fvecs: records of (int32 d, d float32), all with the same d, little-endian, read one record at a
// time (a stream stops at its first bad header). Rejects an empty file,
// a truncated record, a dimension <= 0 or above kMaxFileDimension, dimensions that change between
// records, non-finite values, and data beyond the memory this process may allocate.
// The path may name a regular file or a character device (a stream, read one record at a time); a
// FIFO, socket, directory or block device is refused without blocking (InputFile).
Matrix read_fvecs(const std::string& path);
Matrix read_fvecs(InputFile& file);
// .ivecs: records of (int32 k, k int32); the same checks, ids must be >= 0.
Neighbours read_ivecs(const std::string& path);
Neighbours read_ivecs(InputFile& file);

// What a record file's first header and size declare, before anything is read: its width and the
// whole records a regular file holds. Zero for a device, or a header that reading will refuse.
struct RecordShape {
    int32_t width = 0;
    int64_t records = 0;
};
RecordShape record_shape(const InputFile& file);

// The checks across files: query and base dimensions agree, and a truth file has one row per query, at
// least `k_needed` ids per row, every id naming a base vector.
void check_consistent(const Matrix& base, const std::string& base_path, const Matrix& queries,
                      const std::string& query_path);
void check_truth(const Neighbours& truth, const std::string& truth_path, int32_t query_count, int32_t base_count,
                 int32_t k_needed);

// The embedded data set: base vectors and queries drawn from one Gaussian mixture with a fixed seed.
struct GeneratedSet {
    Matrix base;
    Matrix queries;
};
GeneratedSet generate_mixture(int32_t base_count, int32_t query_count, int32_t dim, uint64_t seed);

}  // namespace ostrel_search
