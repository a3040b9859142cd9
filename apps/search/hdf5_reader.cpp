#include "hdf5_reader.h"

#include "options.h"

#if OSTREL_SEARCH_HDF5

#include <hdf5.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "memory_plan.h"

namespace ostrel_search {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
    throw InputError(path + ": " + problem);
}

// An HDF5 identifier closed on scope exit.
class Id {
  public:
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Id() {
        if (id_ >= 0) close_(id_);
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    operator hid_t() const { return id_; }
    bool valid() const { return id_ >= 0; }

  private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

struct Shape {
    size_t rows = 0, cols = 0;
};

// Opens a rank-2 dataset of the given type class, checks its shape, and reads it as `memory_type`.
template <class T, class Values = std::vector<T>>
Values read_dataset(const std::string& path, hid_t file, const char* name, H5T_class_t want, hid_t memory_type,
                    size_t max_cols, Shape* shape) {
    const std::string what = std::string("dataset '") + name + "'";
    if (H5Lexists(file, name, H5P_DEFAULT) <= 0) fail(path, "no " + what);
    Id set(H5Dopen2(file, name, H5P_DEFAULT), H5Dclose);
    if (!set.valid()) fail(path, "'" + std::string(name) + "' is not a dataset");
    Id type(H5Dget_type(set), H5Tclose);
    const H5T_class_t got = H5Tget_class(type);
    if (got != want)
        fail(path, what + " holds " + (got == H5T_INTEGER ? "integers" : got == H5T_FLOAT ? "floats" : "non-numbers") +
                       ", not " + (want == H5T_INTEGER ? "integer ids" : "floats"));
    Id space(H5Dget_space(set), H5Sclose);
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank != 2) fail(path, what + " has rank " + std::to_string(rank) + ", not 2 (rows x columns)");
    hsize_t dims[2] = {0, 0};
    H5Sget_simple_extent_dims(space, dims, nullptr);
    if (dims[0] == 0 || dims[1] == 0)
        fail(path, what + " is empty (" + std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + ")");
    if (dims[1] > max_cols)
        fail(path, what + " has " + std::to_string(dims[1]) + " columns (more than " + std::to_string(max_cols) + ")");
    if (dims[0] > static_cast<hsize_t>(std::numeric_limits<int32_t>::max()))
        fail(path, what + " has " + std::to_string(dims[0]) + " rows (at most 2^31 - 1 supported)");
    shape->rows = static_cast<size_t>(dims[0]);
    shape->cols = static_cast<size_t>(dims[1]);
    const uint64_t need = static_cast<uint64_t>(shape->rows) * shape->cols * sizeof(T), have = available_memory();
    if (need > have)
        fail(path, "reading " + what + " needs " + format_bytes(need) + " (" + std::to_string(need) +
                       " bytes), more than the " + format_bytes(have) + " this process may allocate");
    Values values(shape->rows * shape->cols);
    if (H5Dread(set, memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
        fail(path, "cannot read " + what);
    return values;
}

template <class Values>
void check_finite(const std::string& path, const char* name, const Values& values, size_t cols) {
    for (size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            fail(path, std::string("dataset '") + name + "' row " + std::to_string(i / cols) + " column " +
                           std::to_string(i % cols) + " is not finite (or overflows float)");
}

std::string read_distance(const std::string& path, hid_t file) {
    if (H5Aexists(file, "distance") <= 0) fail(path, "no attribute 'distance' (euclidean, angular or dot)");
    Id attr(H5Aopen(file, "distance", H5P_DEFAULT), H5Aclose);
    Id type(H5Aget_type(attr), H5Tclose);
    Id space(H5Aget_space(attr), H5Sclose);
    if (H5Tget_class(type) != H5T_STRING || H5Sget_simple_extent_npoints(space) != 1)
        fail(path, "attribute 'distance' is not one string");
    Id memory(H5Tcopy(type), H5Tclose);  // the file's own string type: no character set conversion
    if (H5Tis_variable_str(type) > 0) {
        char* text = nullptr;
        if (H5Aread(attr, memory, &text) < 0 || text == nullptr) fail(path, "cannot read attribute 'distance'");
        const std::string value = text;
        H5free_memory(text);
        return value;
    }
    std::string value(H5Tget_size(type), '\0');
    if (H5Aread(attr, memory, value.data()) < 0) fail(path, "cannot read attribute 'distance'");
    return value.substr(0, value.find('\0'));
}

}  // namespace

bool hdf5_available() { return true; }
void require_hdf5() {}

Hdf5Set read_hdf5(const std::string& path) {
    if (FILE* f = std::fopen(path.c_str(), "rb")) std::fclose(f);
    else fail(path, std::string("cannot open: ") + std::strerror(errno));
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // errors are reported here, not printed by the library
    if (H5Fis_hdf5(path.c_str()) <= 0) fail(path, "not an HDF5 file");
    Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file.valid()) fail(path, "cannot open as HDF5");

    Hdf5Set set;
    set.distance = read_distance(path, file);
    if (set.distance == "euclidean") set.metric = Metric::l2;
    else if (set.distance == "angular") set.metric = Metric::cosine;
    else if (set.distance == "dot") set.metric = Metric::dot;
    else fail(path, "attribute 'distance' is '" + set.distance + "'; this program reads euclidean, angular and dot");

    const size_t max_dim = static_cast<size_t>(kMaxFileDimension);
    Shape train, test, neighbors;
    set.base.data = read_dataset<float, FloatVector>(path, file, "train", H5T_FLOAT, H5T_NATIVE_FLOAT, max_dim, &train);
    set.queries.data = read_dataset<float, FloatVector>(path, file, "test", H5T_FLOAT, H5T_NATIVE_FLOAT, max_dim, &test);
    if (test.cols != train.cols)
        fail(path, "dataset 'test' has " + std::to_string(test.cols) + " columns, 'train' has " +
                       std::to_string(train.cols));
    const std::vector<int64_t> ids = read_dataset<int64_t>(path, file, "neighbors", H5T_INTEGER, H5T_NATIVE_INT64,
                                                           std::numeric_limits<int32_t>::max(), &neighbors);
    if (neighbors.rows != test.rows)
        fail(path, "dataset 'neighbors' has " + std::to_string(neighbors.rows) + " rows for the " +
                       std::to_string(test.rows) + " rows of 'test'");
    if (H5Lexists(file, "distances", H5P_DEFAULT) > 0) {
        Shape distances;
        const std::vector<float> d =
            read_dataset<float>(path, file, "distances", H5T_FLOAT, H5T_NATIVE_FLOAT, neighbors.cols, &distances);
        if (distances.rows != neighbors.rows || distances.cols != neighbors.cols)
            fail(path, "dataset 'distances' is " + std::to_string(distances.rows) + " x " +
                           std::to_string(distances.cols) + ", 'neighbors' is " + std::to_string(neighbors.rows) +
                           " x " + std::to_string(neighbors.cols));
        check_finite(path, "distances", d, distances.cols);
    }
    check_finite(path, "train", set.base.data, train.cols);
    check_finite(path, "test", set.queries.data, test.cols);

    set.truth.ids.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0 || ids[i] >= static_cast<int64_t>(train.rows))
            fail(path, "dataset 'neighbors' row " + std::to_string(i / neighbors.cols) + " names train vector " +
                           std::to_string(ids[i]) + " of only " + std::to_string(train.rows));
        set.truth.ids[i] = static_cast<int32_t>(ids[i]);
    }
    set.base.rows = static_cast<int32_t>(train.rows);
    set.base.dim = static_cast<int32_t>(train.cols);
    set.queries.rows = static_cast<int32_t>(test.rows);
    set.queries.dim = static_cast<int32_t>(test.cols);
    set.truth.rows = static_cast<int32_t>(neighbors.rows);
    set.truth.k = static_cast<int32_t>(neighbors.cols);
    return set;
}

}  // namespace ostrel_search

#else  // built without HDF5

namespace ostrel_search {

bool hdf5_available() { return false; }

void require_hdf5() {
    throw UsageError("--hdf5 is unavailable: this ostrel-search was built without HDF5 (libhdf5-dev was not found "
                     "when it was configured)");
}

Hdf5Set read_hdf5(const std::string&) {
    require_hdf5();
    return {};
}

}  // namespace ostrel_search

#endif
