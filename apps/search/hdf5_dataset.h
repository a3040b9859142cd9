// The HDF5 files of the common ANN benchmark sets: datasets `train` (base vectors), `test` (queries) and
// `neighbors` (true neighbours per query, best first), optionally `distances` (their distances), and
// the root attribute `distance` naming the similarity.
#pragma once

#include <string>

#include "dataset.h"
#include "exact.h"

namespace ostrel_search {

struct Hdf5Set {
    Matrix base;        // `train`: rows x dim floats (any HDF5 float type, converted to float)
    Matrix queries;     // `test`: the same dimension
    Neighbours truth;   // `neighbors`: one row per query, any HDF5 integer type, ids in [0, base rows)
    Metric metric = Metric::l2;  // `distance`: euclidean -> l2, angular -> cosine, dot -> dot
};

// False when this build has no HDF5 library (libhdf5-dev was not found when it was configured).
bool hdf5_available();

// Reads and checks the whole file; throws InputError("FILE: problem") for a file that cannot be opened
// or is not HDF5, a missing dataset or attribute, a rank other than 2, a value type of the wrong class
// (integers where floats belong or the reverse), shapes that disagree (test and train dimensions,
// neighbors and test rows, distances and neighbors shapes), an empty dataset, a non-finite vector
// element, a neighbour id outside the base set, an unknown `distance`, and a file too large to hold.
Hdf5Set read_hdf5(const std::string& path);

}  // namespace ostrel_search
