// ann-benchmarks HDF5 files: dataset `train` (base vectors, rows x dim), `test` (queries, rows x dim),
// `neighbors` (true ids per query, rows x k) and, when present, `distances` (their distances, the
// shape of `neighbors`); the file attribute `distance` names the metric.
#pragma once

#include <functional>
#include <string>

#include "dataset.h"
#include "metric.h"

namespace ostrel_search {

struct Hdf5Set {
    Matrix base, queries;
    Neighbours truth;
    Metric metric = Metric::l2;
    std::string distance;  // the attribute as written: euclidean, angular or dot
};

// Whether this build reads HDF5 (libhdf5 found at configure time); require_hdf5() throws the
// UsageError that says it does not.
bool hdf5_available();
void require_hdf5();

// What the file holds, known before any dataset is read.
struct Hdf5Shape {
    Metric metric = Metric::l2;
    std::string distance;
    int64_t base_rows = 0, query_rows = 0, dim = 0;
    uint64_t buffer_bytes = 0;  // held while reading besides the vectors: the ids twice, the distances
};

// Throws InputError naming the file and the problem: not a regular file (a FIFO, device or directory
// is refused without blocking), not an HDF5 file, a missing dataset or attribute, a rank other than 2,
// integer vectors or float ids, shapes that disagree, an empty dataset, a dimension above
// kMaxFileDimension, non-finite values, negative ids or ids beyond the train rows, an unknown
// distance, or datasets whose bytes together (summed without wrapping) exceed the memory this process
// may allocate. `check` sees the shapes once they are all known, before anything is allocated for
// them, and may throw to refuse the run.
Hdf5Set read_hdf5(const std::string& path, const std::function<void(const Hdf5Shape&)>& check = {});

}  // namespace ostrel_search
