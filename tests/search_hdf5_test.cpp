// ostrel-search's HDF5 reader: small files in the ANN benchmark layout, written here through the HDF5 C
// API, read back in each variant the sets ship in, and every malformed variant gives its error.
#include <hdf5.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdf5_dataset.h"

namespace {

using ostrel_search::InputError;
using ostrel_search::Metric;

enum class Type { f32, f64, i32, i64 };

struct DatasetSpec {
    bool present = true;
    bool as_group = false;  // a group of that name instead of a dataset
    Type type = Type::f32;
    std::vector<hsize_t> dims;
    std::vector<double> values;  // row-major, dims' product
};

struct AttributeSpec {
    bool present = true;
    bool numeric = false;          // an integer attribute instead of a string
    bool variable_length = true;  // h5py writes str attributes as variable-length UTF-8
    std::string text = "euclidean";
};

// A valid file: 40 base vectors and 5 queries of dimension 8, 10 neighbours each; values with full
// mantissas so a conversion that lost bits would show.
struct FileSpec {
    DatasetSpec train, test, neighbors, distances;
    AttributeSpec distance;
    FileSpec() {
        train = matrix(Type::f32, 40, 8, 0.1);
        test = matrix(Type::f32, 5, 8, 0.7);
        neighbors.type = Type::i32;
        neighbors.dims = {5, 10};
        for (hsize_t q = 0; q < 5; ++q)
            for (hsize_t j = 0; j < 10; ++j) neighbors.values.push_back(static_cast<double>((q * 7 + j * 3) % 40));
        distances = matrix(Type::f32, 5, 10, 1.3);
    }
    static DatasetSpec matrix(Type type, hsize_t rows, hsize_t cols, double seed) {
        DatasetSpec d;
        d.type = type;
        d.dims = {rows, cols};
        for (hsize_t i = 0; i < rows * cols; ++i)
            d.values.push_back(static_cast<double>(static_cast<float>(std::sin(seed + 0.37 * static_cast<double>(i)))));
        return d;
    }
};

hid_t file_type(Type t) {
    switch (t) {
        case Type::f32: return H5T_IEEE_F32LE;
        case Type::f64: return H5T_IEEE_F64LE;
        case Type::i32: return H5T_STD_I32LE;
        case Type::i64: return H5T_STD_I64LE;
    }
    return H5T_IEEE_F32LE;
}

void write_dataset(hid_t file, const char* name, const DatasetSpec& d) {
    if (!d.present) return;
    if (d.as_group) {
        H5Gclose(H5Gcreate2(file, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        return;
    }
    const hid_t space = H5Screate_simple(static_cast<int>(d.dims.size()), d.dims.data(), nullptr);
    const hid_t set = H5Dcreate2(file, name, file_type(d.type), space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(set, 0) << name;
    if (!d.values.empty()) {
        // Integers are written from int64 so every id (and -1) arrives exactly; floats from double.
        if (d.type == Type::i32 || d.type == Type::i64) {
            std::vector<long long> ids(d.values.begin(), d.values.end());
            ASSERT_GE(H5Dwrite(set, H5T_NATIVE_LLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, ids.data()), 0) << name;
        } else {
            ASSERT_GE(H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.values.data()), 0) << name;
        }
    }
    H5Dclose(set);
    H5Sclose(space);
}

void write_attribute(hid_t file, const AttributeSpec& a) {
    if (!a.present) return;
    const hid_t space = H5Screate(H5S_SCALAR);
    if (a.numeric) {
        const int value = 3;
        const hid_t attr = H5Acreate2(file, "distance", H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT);
        H5Awrite(attr, H5T_NATIVE_INT, &value);
        H5Aclose(attr);
    } else {
        const hid_t type = H5Tcopy(H5T_C_S1);
        if (a.variable_length) {
            H5Tset_size(type, H5T_VARIABLE);
            H5Tset_cset(type, H5T_CSET_UTF8);
        } else {
            H5Tset_size(type, a.text.size() + 3);  // NUL-padded beyond the text, as fixed-length strings often are
        }
        const hid_t attr = H5Acreate2(file, "distance", type, space, H5P_DEFAULT, H5P_DEFAULT);
        if (a.variable_length) {
            const char* text = a.text.c_str();
            H5Awrite(attr, type, &text);
        } else {
            std::vector<char> padded(a.text.size() + 3, '\0');
            std::copy(a.text.begin(), a.text.end(), padded.begin());
            H5Awrite(attr, type, padded.data());
        }
        H5Aclose(attr);
        H5Tclose(type);
    }
    H5Sclose(space);
}

class TempPath {
  public:
    TempPath() {
        char name[] = "/tmp/ostrel_search_hdf5_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    ~TempPath() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void write_file(const std::string& path, const FileSpec& spec) {
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    write_attribute(file, spec.distance);
    write_dataset(file, "train", spec.train);
    write_dataset(file, "test", spec.test);
    write_dataset(file, "neighbors", spec.neighbors);
    write_dataset(file, "distances", spec.distances);
    H5Fclose(file);
}

// ---- Files that read: each variant of the layout, values compared exactly ----

struct ValidCase {
    const char* name;
    void (*edit)(FileSpec&);
    Metric metric;
};

class Hdf5Reads : public ::testing::TestWithParam<ValidCase> {};

TEST_P(Hdf5Reads, EveryValueArrives) {
    FileSpec spec;
    GetParam().edit(spec);
    const TempPath file;
    write_file(file.path(), spec);
    const ostrel_search::Hdf5Set set = ostrel_search::read_hdf5(file.path());
    EXPECT_EQ(set.metric, GetParam().metric);
    ASSERT_EQ(set.base.rows, static_cast<int32_t>(spec.train.dims[0]));
    ASSERT_EQ(set.base.dim, static_cast<int32_t>(spec.train.dims[1]));
    ASSERT_EQ(set.queries.rows, static_cast<int32_t>(spec.test.dims[0]));
    ASSERT_EQ(set.truth.rows, set.queries.rows);
    ASSERT_EQ(set.truth.k, static_cast<int32_t>(spec.neighbors.dims[1]));
    for (size_t i = 0; i < spec.train.values.size(); ++i)
        ASSERT_EQ(set.base.data[i], static_cast<float>(spec.train.values[i])) << "train element " << i;
    for (size_t i = 0; i < spec.test.values.size(); ++i)
        ASSERT_EQ(set.queries.data[i], static_cast<float>(spec.test.values[i])) << "test element " << i;
    for (size_t i = 0; i < spec.neighbors.values.size(); ++i)
        ASSERT_EQ(set.truth.ids[i], static_cast<int32_t>(spec.neighbors.values[i])) << "neighbors element " << i;
}

const ValidCase kValid[] = {
    {"euclidean_f32_i32_vlen", [](FileSpec&) {}, Metric::l2},
    {"angular_f64_i64_fixed_string",
     [](FileSpec& s) {
         s.distance = {true, false, false, "angular"};
         s.train.type = s.test.type = Type::f64;
         s.neighbors.type = Type::i64;
     },
     Metric::cosine},
    {"dot_without_distances",
     [](FileSpec& s) {
         s.distance.text = "dot";
         s.distances.present = false;
     },
     Metric::dot},
    {"largest_id_and_100_neighbours",
     [](FileSpec& s) {
         s.neighbors.dims = {5, 100};
         s.neighbors.values.assign(500, 0.0);
         s.neighbors.values[499] = 39;
         s.distances = FileSpec::matrix(Type::f32, 5, 100, 2.0);
     },
     Metric::l2},
};

INSTANTIATE_TEST_SUITE_P(Layouts, Hdf5Reads, ::testing::ValuesIn(kValid),
                         [](const ::testing::TestParamInfo<ValidCase>& info) { return std::string(info.param.name); });

// ---- Files that do not: the message names the file, then the problem ----

struct MalformedCase {
    const char* name;
    void (*edit)(FileSpec&);
    const char* problem;
};

class Hdf5Rejects : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Hdf5Rejects, WithItsError) {
    FileSpec spec;
    GetParam().edit(spec);
    const TempPath file;
    write_file(file.path(), spec);
    std::string message;
    try {
        ostrel_search::read_hdf5(file.path());
    } catch (const InputError& e) {
        message = e.what();
    }
    EXPECT_EQ(message.rfind(file.path() + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(GetParam().problem), std::string::npos) << message;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const MalformedCase kMalformed[] = {
    {"no_train", [](FileSpec& s) { s.train.present = false; }, "no dataset 'train'"},
    {"no_test", [](FileSpec& s) { s.test.present = false; }, "no dataset 'test'"},
    {"no_neighbors", [](FileSpec& s) { s.neighbors.present = false; }, "no dataset 'neighbors'"},
    {"train_is_a_group", [](FileSpec& s) { s.train.as_group = true; }, "'train' is not a dataset"},
    {"integer_train", [](FileSpec& s) { s.train.type = Type::i32; }, "dataset 'train' holds integers, not floats"},
    {"float_neighbors", [](FileSpec& s) { s.neighbors.type = Type::f32; },
     "dataset 'neighbors' holds floats, not integers"},
    {"integer_distances", [](FileSpec& s) { s.distances.type = Type::i32; }, "dataset 'distances' holds integers"},
    {"train_rank_1", [](FileSpec& s) { s.train.dims = {320}; }, "dataset 'train' has rank 1, not 2"},
    {"test_rank_3", [](FileSpec& s) { s.test.dims = {5, 4, 2}; }, "dataset 'test' has rank 3, not 2"},
    {"empty_train",
     [](FileSpec& s) {
         s.train.dims = {0, 8};
         s.train.values.clear();
     },
     "dataset 'train' is empty (0 x 8)"},
    {"test_dimension_differs", [](FileSpec& s) { s.test = FileSpec::matrix(Type::f32, 5, 7, 0.7); },
     "dataset 'test' has dimension 7, 'train' has 8"},
    {"neighbors_rows_differ",
     [](FileSpec& s) {
         s.neighbors.dims = {4, 10};
         s.neighbors.values.resize(40);
     },
     "dataset 'neighbors' has 4 rows, 'test' has 5 queries"},
    {"distances_shape_differs", [](FileSpec& s) { s.distances = FileSpec::matrix(Type::f32, 5, 9, 1.3); },
     "dataset 'distances' is 5 x 9, 'neighbors' is 5 x 10"},
    {"nan_in_train", [](FileSpec& s) { s.train.values[3 * 8 + 2] = kNaN; },
     "dataset 'train' row 3 column 2 is not finite"},
    {"inf_in_test", [](FileSpec& s) { s.test.values[4 * 8 + 7] = -kInf; }, "dataset 'test' row 4 column 7 is not finite"},
    {"double_beyond_float_range",
     [](FileSpec& s) {
         s.train.type = Type::f64;
         s.train.values[0] = 1e300;
     },
     "dataset 'train' row 0 column 0 is not finite"},
    {"id_equals_base_count", [](FileSpec& s) { s.neighbors.values[2 * 10 + 5] = 40; },
     "dataset 'neighbors' row 2 column 5 holds id 40, outside 0..39"},
    {"negative_id", [](FileSpec& s) { s.neighbors.values[0] = -1; }, "row 0 column 0 holds id -1"},
    {"id_beyond_int32",
     [](FileSpec& s) {
         s.neighbors.type = Type::i64;
         s.neighbors.values[1] = 4294967296.0;
     },
     "holds id 4294967296"},
    {"no_distance_attribute", [](FileSpec& s) { s.distance.present = false; }, "no root attribute 'distance'"},
    {"unknown_distance", [](FileSpec& s) { s.distance.text = "hamming"; },
     "root attribute 'distance' is 'hamming'"},
    {"numeric_distance", [](FileSpec& s) { s.distance.numeric = true; }, "root attribute 'distance' is not one string"},
};

INSTANTIATE_TEST_SUITE_P(Malformed, Hdf5Rejects, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// Files that are not HDF5 at all.
TEST(Hdf5Rejects, MissingFileAndOtherFormats) {
    const std::string missing = "/tmp/ostrel_search_hdf5_missing_file.h5";
    std::remove(missing.c_str());
    const TempPath fvecs;
    {
        FILE* f = std::fopen(fvecs.path().c_str(), "wb");
        const int32_t header[2] = {1, 0};
        std::fwrite(header, sizeof header, 1, f);
        std::fclose(f);
    }
    const struct {
        std::string path;
        const char* problem;
    } cases[] = {{missing, "cannot open: No such file or directory"}, {fvecs.path(), "not an HDF5 file"}};
    for (const auto& c : cases) {
        std::string message;
        try {
            ostrel_search::read_hdf5(c.path);
        } catch (const InputError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.path + ": " + c.problem);
    }
}

}  // namespace
