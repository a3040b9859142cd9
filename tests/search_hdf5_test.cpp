// ostrel-search's ann-benchmarks HDF5 reader: small files written here through the HDF5 C API, one
// per malformation, each giving an error that names the file and the problem; well-formed files in
// the types the benchmark sets use (float32 or float64 vectors, int32 or int64 ids) read exactly, and
// a run on one reports recall against its neighbours.
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostrel_simd.h>

#include "hdf5_reader.h"
#include "memory_plan.h"
#include "options.h"
#include "search.h"

namespace {

using ostrel_search::InputError;

// One dataset: its name, file type, shape and values (written through the double or int64 memory
// type, converted by HDF5 to the file type).
struct Dataset {
    std::string name;
    hid_t type;  // H5T_IEEE_F32LE, H5T_IEEE_F64LE, H5T_STD_I32LE, H5T_STD_I64LE
    std::vector<hsize_t> dims;
    std::vector<double> values;
    bool declared_only = false;  // chunked and never written: a shape of any size in a small file
};

// A dataset with a shape but no stored values (reading it would give the fill value).
Dataset declared(const std::string& name, hid_t type, hsize_t rows, hsize_t cols) {
    return {name, type, {rows, cols}, {}, true};
}

double pattern(size_t i) { return 0.25 * static_cast<double>((i * 7919) % 101) - 12.0; }

// Rows x cols of distinct values, or of ids i % modulus.
Dataset floats(const std::string& name, hsize_t rows, hsize_t cols, hid_t type = H5T_IEEE_F32LE) {
    std::vector<double> v(rows * cols);
    for (size_t i = 0; i < v.size(); ++i) v[i] = pattern(i);
    return {name, type, {rows, cols}, v};
}
Dataset ids(hsize_t rows, hsize_t cols, int64_t modulus, hid_t type = H5T_STD_I32LE) {
    std::vector<double> v(rows * cols);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(static_cast<int64_t>(i) % modulus);
    return {"neighbors", type, {rows, cols}, v};
}

struct Attribute {
    std::string value;  // written as a variable-length string, as h5py writes it
    bool fixed_length = false;
    bool present = true;
};

std::string write_file(const std::vector<Dataset>& sets, const Attribute& distance) {
    char name[] = "/tmp/ostrel_search_h5_XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    const hid_t file = H5Fcreate(name, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    for (const Dataset& d : sets) {
        const hid_t space = H5Screate_simple(static_cast<int>(d.dims.size()), d.dims.data(), nullptr);
        const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
        if (d.declared_only) {
            const hsize_t chunk[2] = {1, std::min<hsize_t>(d.dims[1], 1024)};
            H5Pset_chunk(layout, 2, chunk);
        }
        const hid_t set = H5Dcreate2(file, d.name.c_str(), d.type, space, H5P_DEFAULT, layout, H5P_DEFAULT);
        H5Pclose(layout);
        if (d.declared_only) {
        } else if (H5Tget_class(d.type) == H5T_INTEGER) {
            std::vector<int64_t> v(d.values.begin(), d.values.end());
            H5Dwrite(set, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
        } else {
            H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.values.data());
        }
        H5Dclose(set);
        H5Sclose(space);
    }
    if (distance.present) {
        const hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, distance.fixed_length ? distance.value.size() + 1 : H5T_VARIABLE);
        H5Tset_cset(type, H5T_CSET_UTF8);
        const hid_t space = H5Screate(H5S_SCALAR);
        const hid_t attr = H5Acreate2(file, "distance", type, space, H5P_DEFAULT, H5P_DEFAULT);
        const char* text = distance.value.c_str();
        if (distance.fixed_length) H5Awrite(attr, type, text);
        else H5Awrite(attr, type, &text);
        H5Aclose(attr);
        H5Sclose(space);
        H5Tclose(type);
    }
    H5Fclose(file);
    return name;
}

std::vector<Dataset> well_formed() {
    return {floats("train", 300, 8), floats("test", 12, 8), ids(12, 10, 300), floats("distances", 12, 10)};
}

std::vector<Dataset> with(std::vector<Dataset> sets, const Dataset& replacement) {
    for (Dataset& d : sets)
        if (d.name == replacement.name) d = replacement;
    return sets;
}
std::vector<Dataset> without(std::vector<Dataset> sets, const std::string& name) {
    std::vector<Dataset> out;
    for (const Dataset& d : sets)
        if (d.name != name) out.push_back(d);
    return out;
}

std::string error_of(const std::string& path) {
    try {
        ostrel_search::read_hdf5(path);
    } catch (const InputError& e) {
        return e.what();
    }
    return "";
}

struct BadFile {
    const char* name;
    std::vector<Dataset> sets;
    Attribute distance;
    const char* problem;
};

class MalformedHdf5 : public ::testing::TestWithParam<BadFile> {};

TEST_P(MalformedHdf5, GivesItsError) {
    const BadFile& c = GetParam();
    const std::string path = write_file(c.sets, c.distance);
    const std::string message = error_of(path);
    std::remove(path.c_str());
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
}

const Attribute kEuclidean{"euclidean"};

Dataset with_value(Dataset d, size_t i, double v) {
    d.values[i] = v;
    return d;
}

// Train and test vectors of 0.6 times the memory available each (declared, not stored).
std::vector<Dataset> together_beyond_memory() {
    const hsize_t cols = 65536, rows = ostrel_search::available_memory() / 10 * 6 / (cols * 4);
    return {declared("train", H5T_IEEE_F32LE, rows, cols), declared("test", H5T_IEEE_F32LE, rows, cols),
            declared("neighbors", H5T_STD_I32LE, rows, 10)};
}

INSTANTIATE_TEST_SUITE_P(
    Search, MalformedHdf5,
    ::testing::Values(
        BadFile{"NoTrain", without(well_formed(), "train"), kEuclidean, "no dataset 'train'"},
        BadFile{"NoTest", without(well_formed(), "test"), kEuclidean, "no dataset 'test'"},
        BadFile{"NoNeighbors", without(well_formed(), "neighbors"), kEuclidean, "no dataset 'neighbors'"},
        BadFile{"NoDistanceAttribute", well_formed(), Attribute{"", false, false}, "no attribute 'distance'"},
        BadFile{"UnknownDistance", well_formed(), Attribute{"hamming"}, "attribute 'distance' is 'hamming'"},
        BadFile{"TrainRank1", with(well_formed(), Dataset{"train", H5T_IEEE_F32LE, {300}, std::vector<double>(300)}),
                kEuclidean, "dataset 'train' has rank 1, not 2"},
        BadFile{"TrainRank3",
                with(well_formed(), Dataset{"train", H5T_IEEE_F32LE, {300, 2, 4}, std::vector<double>(2400)}),
                kEuclidean, "dataset 'train' has rank 3, not 2"},
        BadFile{"TrainOfIntegers", with(well_formed(), Dataset{"train", H5T_STD_I32LE, {300, 8}, std::vector<double>(2400)}),
                kEuclidean, "dataset 'train' holds integers, not floats"},
        BadFile{"NeighborsOfFloats", with(well_formed(), floats("neighbors", 12, 10)), kEuclidean,
                "dataset 'neighbors' holds floats, not integer ids"},
        BadFile{"EmptyTrain", with(well_formed(), Dataset{"train", H5T_IEEE_F32LE, {0, 8}, {}}), kEuclidean,
                "dataset 'train' is empty (0 x 8)"},
        BadFile{"DimensionsDisagree", with(well_formed(), floats("test", 12, 9)), kEuclidean,
                "dataset 'test' has 9 columns, 'train' has 8"},
        BadFile{"NeighborRowsDisagree", with(well_formed(), ids(11, 10, 300)), kEuclidean,
                "dataset 'neighbors' has 11 rows for the 12 rows of 'test'"},
        BadFile{"DistancesShape", with(well_formed(), floats("distances", 12, 9)), kEuclidean,
                "dataset 'distances' is 12 x 9, 'neighbors' is 12 x 10"},
        BadFile{"NonFiniteTrain", with(well_formed(), with_value(floats("train", 300, 8), 8 * 5 + 3, NAN)), kEuclidean,
                "dataset 'train' row 5 column 3 is not finite"},
        BadFile{"OverflowingDoubleTest",
                with(well_formed(), with_value(floats("test", 12, 8, H5T_IEEE_F64LE), 17, 1e300)), kEuclidean,
                "dataset 'test' row 2 column 1 is not finite (or overflows float)"},
        BadFile{"NegativeId", with(well_formed(), with_value(ids(12, 10, 300), 33, -1)), kEuclidean,
                "dataset 'neighbors' row 3 names train vector -1 of only 300"},
        BadFile{"IdEqualsTrainRows", with(well_formed(), with_value(ids(12, 10, 300), 25, 300)), kEuclidean,
                "dataset 'neighbors' row 2 names train vector 300 of only 300"},
        BadFile{"InfiniteTest", with(well_formed(), with_value(floats("test", 12, 8), 95, -INFINITY)), kEuclidean,
                "dataset 'test' row 11 column 7 is not finite"},
        BadFile{"DistancesOfIntegers",
                with(well_formed(), Dataset{"distances", H5T_STD_I32LE, {12, 10}, std::vector<double>(120)}),
                kEuclidean, "dataset 'distances' holds integers"},
        // Each dataset fits the memory on its own, together they do not: refused before any is read.
        BadFile{"DatasetsTogetherBeyondMemory", together_beyond_memory(), kEuclidean,
                "reading its datasets needs "},
        // (2^30 + 1) x (2^31 - 1) ids of 8 bytes: 2^64 + 2^33 - 8 bytes, which wraps to 8.6 GB in 64 bits;
        // the sum saturates instead.
        BadFile{"ByteCountBeyond64Bits",
                {floats("train", 300, 1), declared("test", H5T_IEEE_F32LE, (1u << 30) + 1, 1),
                 declared("neighbors", H5T_STD_I64LE, (1u << 30) + 1, (1u << 31) - 1)},
                kEuclidean, "reading its datasets needs 18.4 EB (18446744073709551615 bytes), more than the "},
        BadFile{"IdBeyondTrain", with(well_formed(), with_value(ids(12, 10, 300, H5T_STD_I64LE), 57, 1e10)),
                kEuclidean, "dataset 'neighbors' row 5 names train vector 10000000000 of only 300"}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

TEST(Hdf5Reader, NotHdf5AndMissing) {
    char name[] = "/tmp/ostrel_search_h5_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_EQ(write(fd, "not hdf5 at all", 15), 15);
    close(fd);
    EXPECT_EQ(error_of(name), std::string(name) + ": not an HDF5 file");
    std::remove(name);
    EXPECT_EQ(error_of("/nonexistent/set.hdf5"), "/nonexistent/set.hdf5: cannot open: No such file or directory");
}

// A FIFO without a writer is refused at once (opening it for reading would wait for one), as is
// anything else that is not a regular file.
TEST(Hdf5Reader, OnlyRegularFiles) {
    char dir[] = "/tmp/ostrel_search_h5_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/set.hdf5";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alarm(30);  // a hang fails the test instead of stalling the suite
    EXPECT_EQ(error_of(fifo), fifo + ": is a FIFO (named pipe), not a regular file");
    EXPECT_EQ(error_of(dir), std::string(dir) + ": is a directory, not a regular file");
    EXPECT_EQ(error_of("/dev/null"), "/dev/null: is a character device, not a regular file");
    alarm(0);
    std::remove(fifo.c_str());
    rmdir(dir);
}

// The benchmark sets' types and both string forms read exactly, and each distance maps to its metric.
struct GoodFile {
    const char* name;
    hid_t vector_type, id_type;
    Attribute distance;
    ostrel_search::Metric metric;
};

class WellFormedHdf5 : public ::testing::TestWithParam<GoodFile> {};

TEST_P(WellFormedHdf5, ReadsExactly) {
    const GoodFile& c = GetParam();
    const std::string path =
        write_file({floats("train", 300, 8, c.vector_type), floats("test", 12, 8, c.vector_type), ids(12, 10, 300, c.id_type)},
                   c.distance);
    const ostrel_search::Hdf5Set set = ostrel_search::read_hdf5(path);
    std::remove(path.c_str());
    EXPECT_EQ(set.metric, c.metric);
    ASSERT_EQ(set.base.rows, 300);
    ASSERT_EQ(set.base.dim, 8);
    ASSERT_EQ(set.queries.rows, 12);
    ASSERT_EQ(set.truth.rows, 12);
    ASSERT_EQ(set.truth.k, 10);
    for (size_t i = 0; i < set.base.data.size(); ++i) ASSERT_EQ(set.base.data[i], static_cast<float>(pattern(i))) << i;
    for (size_t i = 0; i < set.truth.ids.size(); ++i) ASSERT_EQ(set.truth.ids[i], static_cast<int32_t>(i % 300)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Search, WellFormedHdf5,
    ::testing::Values(
        GoodFile{"EuclideanF32I32", H5T_IEEE_F32LE, H5T_STD_I32LE, Attribute{"euclidean"}, ostrel_search::Metric::l2},
        GoodFile{"AngularF64I64", H5T_IEEE_F64LE, H5T_STD_I64LE, Attribute{"angular"}, ostrel_search::Metric::cosine},
        GoodFile{"DotFixedString", H5T_IEEE_F32LE, H5T_STD_I32LE, Attribute{"dot", true}, ostrel_search::Metric::dot}),
    [](const ::testing::TestParamInfo<GoodFile>& info) { return std::string(info.param.name); });

// A run on a file: its neighbours are the truth, its distance the metric, and --metric must agree.
TEST(Hdf5Reader, RunUsesTheFilesTruthAndMetric) {
    const ostrel_search::GeneratedSet g = ostrel_search::generate_mixture(400, 6, 16, 3);
    ostrel_search::Options exact_run;
    exact_run.base_count = 400, exact_run.query_count = 6, exact_run.dim = 16, exact_run.seed = 3;
    exact_run.metric = ostrel_search::Metric::cosine, exact_run.subspaces = 4, exact_run.rerank = 10;
    exact_run.train = 256, exact_run.iterations = 1, exact_run.threads = 2, exact_run.quiet = true;
    // The true neighbours of the generated set, as a file would hold them: the exact run's ids.
    const ostrel_search::ExactScorer scorer(g.base, ostrel_search::Metric::cosine, check_compatibility() ? 512 : 256);
    ostrel_search::Neighbours truth;
    ostrel_search::exact_search(scorer, g.queries, 10, 2, &truth, true, "truth");
    auto as_doubles = [](const auto& v) { return std::vector<double>(v.begin(), v.end()); };
    const std::string path = write_file({Dataset{"train", H5T_IEEE_F32LE, {400, 16}, as_doubles(g.base.data)},
                                         Dataset{"test", H5T_IEEE_F32LE, {6, 16}, as_doubles(g.queries.data)},
                                         Dataset{"neighbors", H5T_STD_I32LE, {6, 10}, as_doubles(truth.ids)}},
                                        Attribute{"angular"});
    ostrel_search::Options o = exact_run;
    o.hdf5_path = path;
    o.metric = ostrel_search::Metric::l2;  // not given: the file's distance decides
    const ostrel_search::Report r = ostrel_search::run_search(o);
    EXPECT_EQ(r.options.metric, ostrel_search::Metric::cosine);
    EXPECT_TRUE(r.truth_from_file);
    ASSERT_FALSE(r.paths.empty());
    EXPECT_EQ(r.paths[0].recall, 1.0);

    o.metric_given = true;  // --metric l2 against an angular file
    try {
        ostrel_search::run_search(o);
        ADD_FAILURE() << "accepted";
    } catch (const ostrel_search::UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("--metric l2 contradicts " + path + "'s distance 'angular'"),
                  std::string::npos)
            << e.what();
    }
    std::remove(path.c_str());
}

// --hdf5 holds the whole data set: no other data options beside it.
TEST(Hdf5Reader, OptionConflicts) {
    for (const std::vector<const char*>& args :
         {std::vector<const char*>{"ostrel-search", "--hdf5", "s.hdf5", "--base", "b", "--query", "q"},
          std::vector<const char*>{"ostrel-search", "--hdf5", "s.hdf5", "--truth", "t"},
          std::vector<const char*>{"ostrel-search", "--hdf5", "s.hdf5", "--dim", "8"}}) {
        try {
            ostrel_search::parse_options(static_cast<int>(args.size()), args.data());
            ADD_FAILURE() << "accepted " << args[3];
        } catch (const ostrel_search::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find("with --hdf5"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
