// ostrel-search's file readers and argument checks: every malformed input gives an error that names
// the file (or argument) and the problem.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataset.h"
#include "hdf5_reader.h"
#include "options.h"

namespace {

using ostrel_search::InputError;

// Little-endian records as the files hold them: a count, then that many 4-byte values.
struct Bytes {
    std::vector<unsigned char> data;
    // Appends the bytes of v and returns the object, so a case can build a whole file in one
    // chained expression.
    Bytes& i32(int32_t v) { return raw(&v); }
    Bytes& f32(float v) { return raw(&v); }
    // Writes the count d, then value, value + 1 and so on, 4 + 4 * d bytes in all: record(3,
    // 10.0f) gives 3, 10, 11, 12 in 16 bytes. With d = 0 only the count is written.
    Bytes& record(int32_t d, float value = 1.0f) {
        i32(d);
        for (int32_t k = 0; k < d; ++k) f32(value + static_cast<float>(k));
        return *this;
    }
    // Drops the last n bytes to truncate the file built so far: record(4).cut(8) leaves 12 of 20.
    // n must not exceed the current size, because the unsigned subtraction would wrap.
    Bytes& cut(size_t n) { data.resize(data.size() - n); return *this; }
    // Copies the object's bytes as they lie in memory, so the data is little-endian because the
    // host is.
    template <typename T> Bytes& raw(const T* v) {
        const auto* p = reinterpret_cast<const unsigned char*>(v);
        data.insert(data.end(), p, p + sizeof(T));
        return *this;
    }
};

// Puts the bytes on disk under a unique name for the lifetime of the object. The readers take a
// path, so the object has to outlive the read.
class TempFile {
  public:
    explicit TempFile(const Bytes& bytes) {
        // A writable array, because mkstemp replaces the XXXXXX in place; path_ is therefore set
        // only after the call.
        char name[] = "/tmp/ostrel_search_io_XXXXXX";
        const int fd = mkstemp(name);
        // EXPECT and not ASSERT: the ASSERT macros return from the enclosing function, which a
        // constructor does not allow.
        EXPECT_GE(fd, 0);
        path_ = name;
        // With no bytes the file stays at length zero, which is what the empty-file cases need.
        if (!bytes.data.empty()) {
            EXPECT_EQ(write(fd, bytes.data.data(), bytes.data.size()), static_cast<ssize_t>(bytes.data.size()));
        }
        close(fd);
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The message of the InputError that `read` throws, or "" when it throws none.
template <typename Read> std::string error_of(Read read) {
    // Only InputError is turned into text. Another exception type passes through and fails the
    // test, so a reader cannot satisfy a case by throwing something else.
    try {
        read();
    } catch (const InputError& e) {
        return e.what();
    }
    return "";
}

// One bad file and the part of the message that tells its problem; the path is checked apart, as
// it differs on every run.
struct MalformedCase {
    const char* name;
    Bytes bytes;
    bool ids;              // read as .ivecs rather than .fvecs
    const char* problem;   // expected in the message, after the path
};

class MalformedFile : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedFile, GivesItsError) {
    const MalformedCase& c = GetParam();
    const TempFile file(c.bytes);
    const std::string message = error_of([&] {
        if (c.ids) ostrel_search::read_ivecs(file.path());
        else ostrel_search::read_fvecs(file.path());
    });
    // rfind with position 0 can match only at the start, so this is a "starts with" check. If the
    // reader accepts the file, message is "" and the check fails.
    EXPECT_EQ(message.rfind(file.path() + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The expected figures follow from the bytes. TruncatedLastRecord holds three records of 20 bytes
// less one, 59: two whole records take 40 and leave 19 of 20. IdsTruncated announces 10 ids, so 4
// + 40 = 44 bytes, but holds a count and two ids, 12 bytes. In NotFinite record 1 is 0, NaN, 1,
// hence element 1, counted without the header. The lambda turns name into the test's suffix, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Readers, MalformedFile,
    ::testing::Values(
        MalformedCase{"Empty", Bytes{}, false, "empty file"},
        MalformedCase{"ShortHeader", Bytes{}.i32(4).cut(1), false, "truncated record 0: 3 bytes"},
        MalformedCase{"TruncatedFirstRecord", Bytes{}.record(4).cut(8), false, "truncated record 0: 12 of 20 bytes"},
        MalformedCase{"TruncatedLastRecord", Bytes{}.record(4).record(4).record(4).cut(1), false,
                      "truncated record 2: 19 of 20 bytes"},
        MalformedCase{"DimensionShrinks", Bytes{}.record(4).record(3), false,
                      "record 1 has dimension count 3, record 0 has 4 (inconsistent dimensions)"},
        MalformedCase{"DimensionGrows", Bytes{}.record(4).record(4).record(5), false,
                      "record 2 has dimension count 5, record 0 has 4"},
        MalformedCase{"ZeroDimension", Bytes{}.i32(0), false, "dimension count 0 (must be > 0)"},
        MalformedCase{"NegativeDimension", Bytes{}.i32(-3).f32(1.0f), false, "dimension count -3 (must be > 0)"},
        MalformedCase{"NegativeLaterDimension", Bytes{}.record(2).i32(-3), false, "record 1 has dimension count -3"},
        MalformedCase{"AbsurdDimension", Bytes{}.i32(1 << 20).f32(1.0f), false, "dimension count 1048576 (more than 65536"},
        MalformedCase{"LargestDimension", Bytes{}.i32(std::numeric_limits<int32_t>::max()), false, "more than 65536"},
        MalformedCase{"NotFinite", Bytes{}.record(3).i32(3).f32(0.0f).f32(kNaN).f32(1.0f), false,
                      "record 1 element 1 is not finite"},
        MalformedCase{"IdsEmpty", Bytes{}, true, "empty file"},
        MalformedCase{"IdsTruncated", Bytes{}.i32(10).i32(1).i32(2), true, "truncated record 0: 12 of 44 bytes"},
        MalformedCase{"IdsInconsistent", Bytes{}.i32(1).i32(5).i32(2).i32(5).i32(6), true, "inconsistent dimensions"},
        MalformedCase{"IdsNegative", Bytes{}.i32(2).i32(5).i32(-1), true, "record 0 holds the negative id -1"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// Compares the whole message, so the system's own text for a missing file must follow the path and
// "cannot open".
TEST(Readers, MissingFileNamesTheFile) {
    const std::string message = error_of([] { ostrel_search::read_fvecs("/nonexistent/base.fvecs"); });
    EXPECT_EQ(message, "/nonexistent/base.fvecs: cannot open: No such file or directory");
}

TEST(Readers, ReadsWellFormedFiles) {
    const TempFile vectors(Bytes{}.record(3, 1.0f).record(3, 10.0f));
    const ostrel_search::Matrix m = ostrel_search::read_fvecs(vectors.path());
    // ASSERT ends the test on a wrong shape, before the values are compared.
    ASSERT_EQ(m.rows, 2);
    ASSERT_EQ(m.dim, 3);
    EXPECT_EQ(std::vector<float>(m.data.begin(), m.data.end()), (std::vector<float>{1, 2, 3, 10, 11, 12}));
    // Two records of two ids each. The counts must not show up among the ids, and id 0 is valid
    // although negative ids are rejected.
    const TempFile ids(Bytes{}.i32(2).i32(7).i32(0).i32(2).i32(3).i32(4));
    const ostrel_search::Neighbours n = ostrel_search::read_ivecs(ids.path());
    ASSERT_EQ(n.rows, 2);
    ASSERT_EQ(n.k, 2);
    EXPECT_EQ(n.ids, (std::vector<int32_t>{7, 0, 3, 4}));
}

// Files that are each well formed but do not fit together.
TEST(Readers, InconsistentFilesAreNamed) {
    // Only the shapes are set and data stays empty, so the mismatch has to be found from rows and
    // dim alone.
    ostrel_search::Matrix base, queries;
    base.rows = 100, base.dim = 128;
    queries.rows = 5, queries.dim = 96;
    EXPECT_EQ(error_of([&] { ostrel_search::check_consistent(base, "b.fvecs", queries, "q.fvecs"); }),
              "q.fvecs: query dimension 96 differs from b.fvecs's base dimension 128");

    ostrel_search::Neighbours truth;
    // 5 rows of 10 ids, all 3 and so below the base count of 100. This set passes first; each
    // later call then breaks one condition.
    truth.rows = 5, truth.k = 10, truth.ids.assign(50, 3);
    EXPECT_EQ(error_of([&] { ostrel_search::check_truth(truth, "t.ivecs", 5, 100, 10); }), "");
    EXPECT_EQ(error_of([&] { ostrel_search::check_truth(truth, "t.ivecs", 6, 100, 10); }),
              "t.ivecs: 5 rows for 6 queries");
    EXPECT_EQ(error_of([&] { ostrel_search::check_truth(truth, "t.ivecs", 5, 100, 20); }),
              "t.ivecs: 10 ids per row, recall@20 needs at least 20");
    // Flat index 23 is row 23 / 10 = 2, column 3. Id 100 is the first one out of range, since 100
    // base vectors have ids 0 to 99.
    truth.ids[23] = 100;
    EXPECT_EQ(error_of([&] { ostrel_search::check_truth(truth, "t.ivecs", 5, 100, 10); }),
              "t.ivecs: record 2 names base vector 100 of only 100");
}

// One bad command line, without the program name, and a part of the message it must give.
struct BadArguments {
    const char* name;
    std::vector<const char*> args;
    const char* problem;
};

class Arguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(Arguments, BadOnesAreRejected) {
    // argv[0] is the program name, as in main(), so the case's arguments begin at index 1.
    std::vector<const char*> argv{"ostrel-search"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    try {
        ostrel_search::parse_options(static_cast<int>(argv.size()), argv.data());
        // Reached only if parse_options returns, which means that the bad arguments got through.
        // An exception other than UsageError leaves the try block and fails the test too.
        ADD_FAILURE() << "accepted";
    } catch (const ostrel_search::UsageError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().problem), std::string::npos) << e.what();
    }
}

// The cases cover both "--name value" and "--name=value". "8x" starts with a digit but is no
// integer, 99999999999 is above the int32_t maximum of 2147483647, and "--metric" stands last so
// that no value follows it.
INSTANTIATE_TEST_SUITE_P(
    Options, Arguments,
    ::testing::Values(BadArguments{"Unknown", {"--fast"}, "unknown argument '--fast'"},
                      BadArguments{"MissingValue", {"--metric"}, "--metric needs a value"},
                      BadArguments{"BadMetric", {"--metric", "manhattan"}, "dot, l2 or cosine, not 'manhattan'"},
                      BadArguments{"NotANumber", {"--subspaces", "8x"}, "--subspaces wants an integer"},
                      BadArguments{"RerankTooSmall", {"--rerank=5"}, "--rerank wants an integer from 10"},
                      BadArguments{"ZeroThreads", {"--threads", "0"}, "--threads wants an integer from 1"},
                      BadArguments{"Overflow", {"--base-size", "99999999999"}, "--base-size wants an integer"},
                      BadArguments{"BaseWithoutQuery", {"--base", "b.fvecs"}, "--base and --query go together"},
                      BadArguments{"TruthAlone", {"--truth", "t.ivecs"}, "--truth needs --base and --query"},
                      BadArguments{"ShapeWithFiles", {"--base", "b", "--query", "q", "--dim", "8"}, "not with --base"},
                      BadArguments{"FlagWithValue", {"--quiet=1"}, "--quiet takes no value"}),
    [](const ::testing::TestParamInfo<BadArguments>& info) { return std::string(info.param.name); });

TEST(Options, DefaultsAndForms) {
    // Mixes both ways of giving a value. The "-" after --json must be taken as its value, not as
    // another option.
    const char* argv[] = {"ostrel-search", "--metric=cosine", "--subspaces", "32", "--rerank", "200", "--json", "-"};
    const ostrel_search::Options o = ostrel_search::parse_options(8, argv);
    EXPECT_EQ(o.metric, ostrel_search::Metric::cosine);
    EXPECT_EQ(o.subspaces, 32);
    EXPECT_EQ(o.rerank, 200);
    EXPECT_EQ(o.json_path, "-");
    // Neither --base-size nor --base was given, so these two hold their defaults.
    EXPECT_EQ(o.base_count, 100000);
    EXPECT_TRUE(o.base_path.empty());
}

// A build without HDF5 says so for --hdf5 instead of ignoring it.
TEST(Options, Hdf5UnavailableIsReported) {
    // Where HDF5 is built in, the error expected below does not apply, so the test is skipped
    // rather than passed.
    if (ostrel_search::hdf5_available()) GTEST_SKIP() << "this build reads HDF5: search_hdf5_test covers --hdf5";
    const char* argv[] = {"ostrel-search", "--hdf5", "set.hdf5"};
    try {
        ostrel_search::parse_options(3, argv);
        ADD_FAILURE() << "accepted";
    } catch (const ostrel_search::UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("--hdf5 is unavailable"), std::string::npos) << e.what();
    }
}

}  // namespace
