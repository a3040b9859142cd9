/*
 * Turns an HDF5 file into a base matrix, a query matrix and a table of true neighbours, or throws
 * with the path at the start of the message. Each Dataset object opens one dataset and checks its
 * type and shape without reading values. read_hdf5 then weighs all the bytes against the available
 * memory, lets the callback refuse, and only after that reads the datasets and checks their
 * values. The Id wrappers close their handles on the way out, so a throw at any step releases what
 * was opened. Without OSTREL_SEARCH_HDF5 the public functions become stubs that report the lack of
 * HDF5.
 */
#include "hdf5_reader.h"

#include "options.h"

#if OSTREL_SEARCH_HDF5

#include <hdf5.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "input_file.h"
#include "memory_plan.h"

namespace ostrel_search {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
    throw InputError(path + ": " + problem);
}

// An HDF5 identifier closed on scope exit.
class Id {
  public:
    // Takes ownership of `id` together with the close function for its kind, since HDF5 has a
    // separate one for files, datasets, types and spaces. A negative id, HDF5's failure value, may
    // be held and is not closed.
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Id() {
        if (id_ >= 0) close_(id_);
    }
    // A copy would close the same identifier a second time.
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    // Lets an Id be passed straight to HDF5 calls. The handle stays owned here, so the plain value
    // must not be kept beyond the Id's life.
    operator hid_t() const { return id_; }
    bool valid() const { return id_ >= 0; }

  private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

struct Shape {
    size_t rows = 0, cols = 0;
};

// A rank-2 dataset of the given type class, opened and its shape checked; nothing is read yet.
class Dataset {
  public:
    // The checks run in order and the first one that fails is reported. A throw from here still
    // closes the dataset: set_ is already constructed, so its destructor runs.
    Dataset(const std::string& path, hid_t file, const char* name, H5T_class_t want, size_t max_cols)
        : path_(path), name_(name), set_(open(file), H5Dclose) {
        Id type(H5Dget_type(set_), H5Tclose);
        const H5T_class_t got = H5Tget_class(type);
        // Only the class is compared, not width or byte order: 64-bit floats pass as H5T_FLOAT,
        // and H5Dread converts them to the memory type later.
        if (got != want)
            fail(path, what() + " holds " +
                           (got == H5T_INTEGER ? "integers" : got == H5T_FLOAT ? "floats" : "non-numbers") + ", not " +
                           (want == H5T_INTEGER ? "integer ids" : "floats"));
        Id space(H5Dget_space(set_), H5Sclose);
        const int rank = H5Sget_simple_extent_ndims(space);
        // Must come before the extents are fetched: HDF5 writes one entry per dimension, and
        // `dims` has room for two.
        if (rank != 2) fail(path, what() + " has rank " + std::to_string(rank) + ", not 2 (rows x columns)");
        hsize_t dims[2] = {0, 0};
        H5Sget_simple_extent_dims(space, dims, nullptr);
        if (dims[0] == 0 || dims[1] == 0)
            fail(path, what() + " is empty (" + std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + ")");
        if (dims[1] > max_cols)
            fail(path, what() + " has " + std::to_string(dims[1]) + " columns (more than " +
                           std::to_string(max_cols) + ")");
        // Row counts end up in int32_t fields, so this limit keeps the casts at the end of
        // read_hdf5 exact.
        if (dims[0] > static_cast<hsize_t>(std::numeric_limits<int32_t>::max()))
            fail(path, what() + " has " + std::to_string(dims[0]) + " rows (at most 2^31 - 1 supported)");
        shape_.rows = static_cast<size_t>(dims[0]);
        shape_.cols = static_cast<size_t>(dims[1]);
    }

    const Shape& shape() const { return shape_; }
    uint64_t values() const { return saturating_mul(shape_.rows, shape_.cols); }

    // Reads every value as `memory_type`; the caller has checked the bytes against the memory.
    template <class T, class Values = std::vector<T>>
    Values read(hid_t memory_type) const {
        // H5S_ALL for both memory and file selects the whole dataset, so the buffer must hold rows
        // x cols values; they arrive row by row.
        Values values(shape_.rows * shape_.cols);
        if (H5Dread(set_, memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
            fail(path_, "cannot read " + what());
        return values;
    }

  private:
    std::string what() const { return "dataset '" + std::string(name_) + "'"; }
    // The link is looked up first so that a missing name and a name that is, say, a group get
    // different messages. H5Lexists gives 0 for absent and a negative value for an error; both
    // count as missing.
    hid_t open(hid_t file) const {
        if (H5Lexists(file, name_, H5P_DEFAULT) <= 0) fail(path_, "no " + what());
        const hid_t set = H5Dopen2(file, name_, H5P_DEFAULT);
        if (set < 0) fail(path_, "'" + std::string(name_) + "' is not a dataset");
        return set;
    }

    // path_ and name_ must stay declared before set_: members are initialized in declaration
    // order, and open(), which initializes set_, reads both. Neither owns its text, so the
    // caller's strings must outlive the Dataset.
    const std::string& path_;
    const char* name_;
    Id set_;
    Shape shape_;
};

// Finds the position from the flat index: with 128 columns, i = 300 is row 2, column 44. A stored
// double such as 1e300 has no finite float, hence the mention of overflow.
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
    // Both reads below have room for exactly one string, so an array of strings has to be refused
    // first.
    if (H5Tget_class(type) != H5T_STRING || H5Sget_simple_extent_npoints(space) != 1)
        fail(path, "attribute 'distance' is not one string");
    Id memory(H5Tcopy(type), H5Tclose);  // the file's own string type: no character set conversion
    // For a variable-length string HDF5 allocates the text and hands back a pointer, which is
    // copied and then released with the library's own free function.
    if (H5Tis_variable_str(type) > 0) {
        char* text = nullptr;
        if (H5Aread(attr, memory, &text) < 0 || text == nullptr) fail(path, "cannot read attribute 'distance'");
        const std::string value = text;
        H5free_memory(text);
        return value;
    }
    // A fixed-length string fills its whole declared size. A 16-byte field holding "angular" and
    // NUL padding is cut to 7 characters; with no NUL, find() gives npos and the full field is
    // kept.
    std::string value(H5Tget_size(type), '\0');
    if (H5Aread(attr, memory, value.data()) < 0) fail(path, "cannot read attribute 'distance'");
    return value.substr(0, value.find('\0'));
}

}  // namespace

bool hdf5_available() { return true; }
// Does nothing here, so a caller can demand HDF5 without knowing how the program was built.
void require_hdf5() {}

Hdf5Set read_hdf5(const std::string& path, const std::function<void(const Hdf5Shape&)>& check) {
    // Opened without blocking and required to be a regular file; HDF5 then opens that same file again
    // by its descriptor's name, so the path cannot be swapped for a FIFO in between.
    const InputFile input(path, InputKind::regular);
    // `input` lives until the function returns, which keeps the descriptor behind this name open.
    // Where that name cannot be read, the plain path is used.
    const std::string name = ::access(input.reopen_name().c_str(), R_OK) == 0 ? input.reopen_name() : path;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // errors are reported here, not printed by the library
    if (H5Fis_hdf5(name.c_str()) <= 0) fail(path, "not an HDF5 file");
    Id file(H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file.valid()) fail(path, "cannot open as HDF5");

    Hdf5Set set;
    set.distance = read_distance(path, file);
    if (set.distance == "euclidean") set.metric = Metric::l2;
    else if (set.distance == "angular") set.metric = Metric::cosine;
    else if (set.distance == "dot") set.metric = Metric::dot;
    else fail(path, "attribute 'distance' is '" + set.distance + "'; this program reads euclidean, angular and dot");

    // Every dataset's shape first, then one check of all their bytes together, then the reads.
    const size_t max_dim = static_cast<size_t>(kMaxFileDimension);
    const Dataset train_set(path, file, "train", H5T_FLOAT, max_dim);
    const Dataset test_set(path, file, "test", H5T_FLOAT, max_dim);
    const Shape train = train_set.shape(), test = test_set.shape();
    if (test.cols != train.cols)
        fail(path, "dataset 'test' has " + std::to_string(test.cols) + " columns, 'train' has " +
                       std::to_string(train.cols));
    // The columns here are neighbours per query, not a vector dimension, so the limit is what
    // truth.k can hold rather than max_dim.
    const Dataset neighbors_set(path, file, "neighbors", H5T_INTEGER, std::numeric_limits<int32_t>::max());
    const Shape neighbors = neighbors_set.shape();
    if (neighbors.rows != test.rows)
        fail(path, "dataset 'neighbors' has " + std::to_string(neighbors.rows) + " rows for the " +
                       std::to_string(test.rows) + " rows of 'test'");
    // A pointer because the dataset is optional and a Dataset has no empty state. With 100
    // neighbour columns, a `distances` of 120 columns fails in the constructor, and one of 80 in
    // the comparison below.
    std::unique_ptr<Dataset> distances_set;
    if (H5Lexists(file, "distances", H5P_DEFAULT) > 0) {
        distances_set = std::make_unique<Dataset>(path, file, "distances", H5T_FLOAT, neighbors.cols);
        const Shape distances = distances_set->shape();
        if (distances.rows != neighbors.rows || distances.cols != neighbors.cols)
            fail(path, "dataset 'distances' is " + std::to_string(distances.rows) + " x " +
                           std::to_string(distances.cols) + ", 'neighbors' is " + std::to_string(neighbors.rows) +
                           " x " + std::to_string(neighbors.cols));
    }
    Hdf5Shape shape;
    shape.metric = set.metric;
    shape.distance = set.distance;
    shape.base_rows = static_cast<int64_t>(train.rows);
    shape.query_rows = static_cast<int64_t>(test.rows);
    shape.dim = static_cast<int64_t>(train.cols);
    // Ids as stored (int64) and as kept (int32) at once, and the distances while they are checked.
    shape.buffer_bytes = saturating_add(saturating_mul(neighbors_set.values(), sizeof(int64_t) + sizeof(int32_t)),
                                        distances_set ? saturating_mul(distances_set->values(), sizeof(float)) : 0);
    // For 1,000,000 train and 10,000 test rows of 128 floats the vectors take 517,120,000 bytes;
    // 10,000 x 100 neighbours add 12,000,000 and their distances 4,000,000. The sums saturate
    // because extreme shapes exceed 64 bits, and a wrapped total could pass as small.
    const uint64_t need =
        saturating_add(saturating_mul(saturating_add(train_set.values(), test_set.values()), sizeof(float)),
                       shape.buffer_bytes),
                   have = available_memory();
    if (need > have)
        fail(path, "reading its datasets needs " + format_bytes(need) + " (" + std::to_string(need) +
                       " bytes), more than the " + format_bytes(have) + " this process may allocate");
    // An empty std::function, the default argument, tests false; calling it would throw.
    if (check) check(shape);

    set.base.data = train_set.read<float, FloatVector>(H5T_NATIVE_FLOAT);
    set.queries.data = test_set.read<float, FloatVector>(H5T_NATIVE_FLOAT);
    // Read at 64 bits so that the range check sees the stored id; a direct read into 32 bits would
    // alter an id that does not fit before it could be refused.
    const std::vector<int64_t> ids = neighbors_set.read<int64_t>(H5T_NATIVE_INT64);
    // The distances are only checked, not kept: the temporary vector is freed at the end of this
    // statement.
    if (distances_set) check_finite(path, "distances", distances_set->read<float>(H5T_NATIVE_FLOAT), neighbors.cols);
    check_finite(path, "train", set.base.data, train.cols);
    check_finite(path, "test", set.queries.data, test.cols);

    set.truth.ids.resize(ids.size());
    // With 1,000 train rows, ids 0 to 999 pass, while -1 and 1,000 are refused. An id that passes
    // is below a row count that fits int32_t, so the narrowing keeps its value.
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

// The return only satisfies the compiler, because require_hdf5() throws first.
Hdf5Set read_hdf5(const std::string&, const std::function<void(const Hdf5Shape&)>&) {
    require_hdf5();
    return {};
}

}  // namespace ostrel_search

#endif
