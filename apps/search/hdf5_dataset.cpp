/*
 * Loads base vectors, queries, true neighbours and the metric from one HDF5 file. read_hdf5 sets
 * the order: the distance attribute, then 'train', 'test' and 'neighbors', since the neighbour ids
 * are checked against the sizes of the two sets already loaded. For each dataset open_2d verifies
 * type class, rank and size before read_all allocates memory and lets HDF5 convert the values.
 * Opened identifiers are held by Handle objects, so a throw at any step closes what is open.
 */
#include "hdf5_dataset.h"

#include <hdf5.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace ostrel_search {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
    throw InputError(path + ": " + problem);
}

// One HDF5 identifier, closed by its own close function.
class Handle {
  public:
    // Takes ownership of the id. A negative id, HDF5's sign of failure, is accepted too, so the
    // caller has to ask valid() where that matters.
    Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    // A copy would close the same identifier twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (id_ >= 0) close_(id_);
    }
    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }

  private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

struct Shape {
    hsize_t rows = 0, cols = 0;
};

// Opens dataset `name`, checks that it is 2-dimensional, not empty, of type class `want` and of a size
// the program can index; returns the open dataset and its shape.
Shape open_2d(const std::string& path, hid_t file, const char* name, H5T_class_t want, std::unique_ptr<Handle>* out) {
    const std::string what = std::string("dataset '") + name + "'";
    // The link is tested before opening, so a missing name and a name that belongs to something
    // else, such as a group, give different messages. A negative result means that the test itself
    // failed and is treated as missing.
    if (H5Lexists(file, name, H5P_DEFAULT) <= 0) fail(path, "no " + what);
    auto set = std::make_unique<Handle>(H5Dopen2(file, name, H5P_DEFAULT), &H5Dclose);
    if (!set->valid()) fail(path, "'" + std::string(name) + "' is not a dataset");
    const Handle type(H5Dget_type(set->get()), &H5Tclose);
    // Only the class is compared, not the width: 64-bit floats pass as well and are converted on
    // reading.
    const H5T_class_t cls = H5Tget_class(type.get());
    if (cls != want)
        fail(path, what + " holds " + (cls == H5T_FLOAT ? "floats" : cls == H5T_INTEGER ? "integers" : "non-numbers") +
                       ", not " + (want == H5T_FLOAT ? "floats" : "integers"));
    const Handle space(H5Dget_space(set->get()), &H5Sclose);
    const int rank = H5Sget_simple_extent_ndims(space.get());
    // Must precede the call that fills dims, which writes one entry per dimension and would
    // overrun the array at a higher rank.
    if (rank != 2) fail(path, what + " has rank " + std::to_string(rank) + ", not 2 (rows x columns)");
    hsize_t dims[2];
    H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    if (dims[0] == 0 || dims[1] == 0)
        fail(path, what + " is empty (" + std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + ")");
    // This limit and the next let the callers narrow rows and columns to int32_t.
    if (dims[0] > static_cast<hsize_t>(std::numeric_limits<int32_t>::max()))
        fail(path, what + " has " + std::to_string(dims[0]) + " rows (at most 2^31 - 1 supported)");
    if (dims[1] > static_cast<hsize_t>(kMaxFileDimension))
        fail(path, what + " has " + std::to_string(dims[1]) + " columns (more than " +
                       std::to_string(kMaxFileDimension) + ")");
    *out = std::move(set);
    return {dims[0], dims[1]};
}

// The whole dataset converted to `memory_type`, into a vector of T sized rows x cols.
template <class T>
std::vector<T> read_all(const std::string& path, const char* name, const Handle& set, Shape shape, hid_t memory_type) {
    std::vector<T> values;
    const size_t count = static_cast<size_t>(shape.rows) * static_cast<size_t>(shape.cols);
    // A large file can ask for more memory than there is; the failure becomes an ordinary input
    // error that gives the size. A float set of 1000000 x 128 needs 512000000 bytes.
    try {
        values.resize(count);
    } catch (const std::bad_alloc&) {
        fail(path, std::string("dataset '") + name + "' needs " + std::to_string(count * sizeof(T)) +
                       " bytes of memory, more than can be allocated");
    }
    // H5S_ALL twice selects the full extent in the file and in memory, so values must already hold
    // count elements.
    if (H5Dread(set.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
        fail(path, std::string("cannot read dataset '") + name + "'");
    return values;
}

Matrix read_vectors(const std::string& path, hid_t file, const char* name) {
    std::unique_ptr<Handle> set;
    const Shape shape = open_2d(path, file, name, H5T_FLOAT, &set);
    Matrix m;
    m.rows = static_cast<int32_t>(shape.rows);
    m.dim = static_cast<int32_t>(shape.cols);
    m.data = read_all<float>(path, name, *set, shape, H5T_NATIVE_FLOAT);
    // Runs on the converted floats, so it also catches a stored double that became infinite in the
    // conversion. With 128 columns, index 300 is row 2, column 44.
    for (size_t i = 0; i < m.data.size(); ++i)
        if (!std::isfinite(m.data[i]))
            fail(path, std::string("dataset '") + name + "' row " + std::to_string(i / shape.cols) + " column " +
                           std::to_string(i % shape.cols) + " is not finite");
    return m;
}

// The root attribute `distance` as text: fixed-length or variable-length string (h5py writes the latter).
std::string read_distance_attribute(const std::string& path, hid_t file) {
    if (H5Aexists(file, "distance") <= 0) fail(path, "no root attribute 'distance' (euclidean, angular or dot)");
    const Handle attribute(H5Aopen(file, "distance", H5P_DEFAULT), &H5Aclose);
    const Handle type(H5Aget_type(attribute.get()), &H5Tclose);
    const Handle space(H5Aget_space(attribute.get()), &H5Sclose);
    // Both branches below have room for exactly one string, so an array of strings must be refused
    // first.
    if (H5Tget_class(type.get()) != H5T_STRING || H5Sget_simple_extent_npoints(space.get()) != 1)
        fail(path, "root attribute 'distance' is not one string");
    std::string text;
    if (H5Tis_variable_str(type.get()) > 0) {
        const Handle memory(H5Tcopy(H5T_C_S1), &H5Tclose);
        H5Tset_size(memory.get(), H5T_VARIABLE);
        // The memory type takes over the file's character set, because HDF5 does not convert
        // between ASCII and UTF-8 strings.
        H5Tset_cset(memory.get(), H5Tget_cset(type.get()));
        char* value = nullptr;
        if (H5Aread(attribute.get(), memory.get(), &value) < 0 || value == nullptr)
            fail(path, "cannot read root attribute 'distance'");
        text = value;
        // HDF5 allocated this string, so it has to be released through HDF5, and only after text
        // has its copy.
        H5free_memory(value);
    } else {
        // The extra zero byte ends the text even when it fills its whole size: "dot" stored in 3
        // bytes needs a buffer of 4. Trailing spaces are removed afterwards, since fixed-length
        // strings may be padded with them.
        std::vector<char> value(H5Tget_size(type.get()) + 1, '\0');
        if (H5Aread(attribute.get(), type.get(), value.data()) < 0) fail(path, "cannot read root attribute 'distance'");
        text = value.data();  // a fixed-length string ends at its first NUL or its size
        while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    return text;
}

// The match is exact, including case. An unknown name is refused, because a wrong metric would
// make the stored neighbours meaningless as a reference.
Metric metric_of(const std::string& path, const std::string& distance) {
    if (distance == "euclidean") return Metric::l2;
    if (distance == "angular") return Metric::cosine;
    if (distance == "dot") return Metric::dot;
    fail(path, "root attribute 'distance' is '" + distance + "' (this program knows euclidean, angular and dot)");
}

}  // namespace

bool hdf5_available() { return true; }

Hdf5Set read_hdf5(const std::string& path) {
    // Errors are reported by the checks below; HDF5's own stack traces on standard error would only repeat them.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Opening the file with fopen first gives the system's reason in errno, such as a missing file
    // or denied permission.
    if (FILE* probe = std::fopen(path.c_str(), "rb")) std::fclose(probe);
    else fail(path, std::string("cannot open: ") + std::strerror(errno));
    if (H5Fis_hdf5(path.c_str()) <= 0) fail(path, "not an HDF5 file");
    const Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), &H5Fclose);
    if (!file.valid()) fail(path, "cannot open as HDF5");

    Hdf5Set set;
    // The attribute is small, so an unknown metric is reported before the large datasets are read.
    set.metric = metric_of(path, read_distance_attribute(path, file.get()));
    set.base = read_vectors(path, file.get(), "train");
    set.queries = read_vectors(path, file.get(), "test");
    if (set.queries.dim != set.base.dim)
        fail(path, "dataset 'test' has dimension " + std::to_string(set.queries.dim) + ", 'train' has " +
                       std::to_string(set.base.dim));

    std::unique_ptr<Handle> neighbors;
    const Shape shape = open_2d(path, file.get(), "neighbors", H5T_INTEGER, &neighbors);
    if (shape.rows != static_cast<hsize_t>(set.queries.rows))
        fail(path, "dataset 'neighbors' has " + std::to_string(shape.rows) + " rows, 'test' has " +
                       std::to_string(set.queries.rows) + " queries");
    // Read as 64-bit values so that the range check below sees an id before it is narrowed to
    // int32_t.
    const std::vector<int64_t> ids = read_all<int64_t>(path, "neighbors", *neighbors, shape, H5T_NATIVE_INT64);
    set.truth.rows = static_cast<int32_t>(shape.rows);
    set.truth.k = static_cast<int32_t>(shape.cols);
    set.truth.ids.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        // A negative id is an error too, so rows padded with -1 are refused.
        if (ids[i] < 0 || ids[i] >= set.base.rows)
            fail(path, "dataset 'neighbors' row " + std::to_string(i / shape.cols) + " column " +
                           std::to_string(i % shape.cols) + " holds id " + std::to_string(ids[i]) + ", outside 0.." +
                           std::to_string(set.base.rows - 1) + " ('train' rows)");
        set.truth.ids[i] = static_cast<int32_t>(ids[i]);
    }

    // The dataset is optional. If present, only its type and shape are checked; its values are not
    // read.
    if (H5Lexists(file.get(), "distances", H5P_DEFAULT) > 0) {
        std::unique_ptr<Handle> distances;
        const Shape d = open_2d(path, file.get(), "distances", H5T_FLOAT, &distances);
        if (d.rows != shape.rows || d.cols != shape.cols)
            fail(path, "dataset 'distances' is " + std::to_string(d.rows) + " x " + std::to_string(d.cols) +
                           ", 'neighbors' is " + std::to_string(shape.rows) + " x " + std::to_string(shape.cols));
    }
    return set;
}

}  // namespace ostrel_search
