// ostrel-search run as a user (or a hostile one) runs it: each invocation's exit status, the message
// it must print on standard error, and what standard output must (and must not) hold. The data files
// are small fixtures written by the test.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

#ifndef OSTREL_SEARCH_BINARY
#error "OSTREL_SEARCH_BINARY names the ostrel-search executable"
#endif

void write_fvecs(const std::string& path, const std::vector<std::vector<float>>& rows) {
    std::ofstream f(path, std::ios::binary);
    for (const auto& row : rows) {
        const int32_t d = static_cast<int32_t>(row.size());
        f.write(reinterpret_cast<const char*>(&d), sizeof d);
        f.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(float)));
    }
}

// Deterministic, distinct 8-dimensional rows.
std::vector<std::vector<float>> rows(int count, float scale = 1.0f) {
    std::vector<std::vector<float>> out;
    uint32_t state = 12345;
    for (int i = 0; i < count; ++i) {
        std::vector<float> row(8);
        for (float& x : row) {
            state = state * 1664525u + 1013904223u;
            x = scale * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
        }
        out.push_back(row);
    }
    return out;
}

// Deterministic 16-dimensional rows of pixel / 255 (pixels 0 to 255), as the Fashion-MNIST files hold them.
std::vector<std::vector<float>> pixel_rows(int count, uint32_t state) {
    std::vector<std::vector<float>> out;
    for (int i = 0; i < count; ++i) {
        std::vector<float> row(16);
        for (float& x : row) {
            state = state * 1664525u + 1013904223u;
            x = static_cast<float>(state >> 24) / 255.0f;
        }
        out.push_back(row);
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class Fixtures : public ::testing::Environment {
  public:
    void SetUp() override {
        char name[] = "/tmp/ostrel_search_cli_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        write_fvecs(dir + "/q.fvecs", rows(5));
        write_fvecs(dir + "/small.fvecs", rows(100));
        write_fvecs(dir + "/pixels.fvecs", pixel_rows(400, 1));
        write_fvecs(dir + "/pixel_queries.fvecs", pixel_rows(20, 2));
        // One record of 3e38 values among ordinary ones: distances and tables overflow float.
        auto huge = rows(300);
        huge[17].assign(8, 3e38f);
        write_fvecs(dir + "/huge.fvecs", huge);
        // A well-formed first record, then a hole up to 1 TB: more than any machine here may allocate.
        write_fvecs(dir + "/terabyte.fvecs", rows(1));
        ASSERT_EQ(truncate((dir + "/terabyte.fvecs").c_str(), off_t{1} << 40), 0);
        ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);  // a name no index may be written over
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    static std::string dir;
};
std::string Fixtures::dir;
const auto* const kFixtures = ::testing::AddGlobalTestEnvironment(new Fixtures);

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs `prefix BINARY args` in the fixture directory with standard output to `stdout_target`
// (a captured file when empty).
Outcome run(const std::string& prefix, const std::string& args, const std::string& stdout_target) {
    const std::string out = Fixtures::dir + "/stdout", err = Fixtures::dir + "/stderr";
    const std::string command = "cd '" + Fixtures::dir + "' && " + prefix + " '" OSTREL_SEARCH_BINARY "' " + args +
                                " >" + (stdout_target.empty() ? out : stdout_target) + " 2>" + err + " </dev/null";
    const int raw = std::system(command.c_str());
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = stdout_target.empty() ? read_file(out) : "";
    r.err = read_file(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// A small run of every path: 300 generated vectors of 8 floats (SHAPE leaves the query and subspace
// counts to the case), 20 queries, 2 subspaces.
#define SHAPE "--base-size 300 --dim 8 --train 256 --iterations 1 --rerank 10 --quiet "
#define SMALL SHAPE "--queries 20 --subspaces 2 "
// The same data for a run that loads its index (which brings its own subspaces and training).
#define LOADING "--base-size 300 --dim 8 --rerank 10 --quiet --queries 20 --index ivf "
// A small graph run: a build, or a load of one.
#define HNSW_RUN "--base-size 300 --dim 8 --quiet --queries 5 --index hnsw --ef 10 "

struct Invocation {
    const char* name;
    const char* prefix;  // shell words before the program
    const char* args;
    const char* stdout_target;  // "" captures it
    int status;
    const char* in_stderr;
    const char* in_stdout;       // "" checks nothing
    const char* not_in_stdout;   // "" checks nothing
    bool needs_pq;               // the fragments come from the PQ paths (the ext library, or the core with AVX-512)
    bool plain_build_only;       // address-space caps do not mix with sanitizer runtimes
};

void PrintTo(const Invocation& c, std::ostream* os) { *os << c.args; }

class HostileInvocation : public ::testing::TestWithParam<Invocation> {};

TEST_P(HostileInvocation, ExitsAndSays) {
    const Invocation& c = GetParam();
    if (c.needs_pq && !OSTREL_SEARCH_HAS_EXT) {
        OSTREL_SKIP_WITHOUT_AVX512();
    }
#if OSTREL_SEARCH_INSTRUMENTED
    if (c.plain_build_only) GTEST_SKIP() << "an address-space cap does not fit a sanitizer runtime's shadow memory";
#endif
    const Outcome r = run(c.prefix, c.args, c.stdout_target);
    SCOPED_TRACE(std::string("ostrel-search ") + c.args + "\n--- stderr:\n" + r.err + "--- stdout:\n" + r.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << c.in_stderr;
    if (*c.in_stdout) {
        EXPECT_NE(r.out.find(c.in_stdout), std::string::npos) << c.in_stdout;
    }
    if (*c.not_in_stdout) {
        EXPECT_EQ(r.out.find(c.not_in_stdout), std::string::npos) << c.not_in_stdout;
    }
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos);
}

// A base file and a query file of 0.6 times the memory available each (first record, then a hole):
// each would fit alone, the run does not, and it is refused before either is read.
TEST(InputFiles, CheckedTogetherBeforeReading) {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const off_t each = static_cast<off_t>(static_cast<double>(pages) * static_cast<double>(page) * 0.6);
    for (const char* name : {"/big_base.fvecs", "/big_query.fvecs"}) {
        write_fvecs(Fixtures::dir + name, rows(1));
        ASSERT_EQ(truncate((Fixtures::dir + name).c_str(), each), 0);
    }
    const Outcome r = run("", "--base big_base.fvecs --query big_query.fvecs", "");
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: big_base.fvecs with big_query.fvecs: the run needs "), std::string::npos);
    EXPECT_NE(r.err.find("this process may allocate"), std::string::npos);
    for (const char* name : {"/big_base.fvecs", "/big_query.fvecs"}) std::remove((Fixtures::dir + name).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Search, HostileInvocation,
    ::testing::Values(
        // Threads that cannot all start: the started ones finish the work, one warning.
        Invocation{"ThreadsUnderAddressCap", "ulimit -v 1048576 &&", SHAPE "--subspaces 2 --queries 4000 --threads 1000", "", 0,
                   "worker threads", "exact ", "", false, true},
        Invocation{"ThreadsBeyondCpus", "", SHAPE "--subspaces 2 --queries 3 --threads 1024", "", 0,
                   "--threads 1024 exceeds the", "exact ", "", false, false},
        // More subspaces than the u16 sums have levels for.
        Invocation{"SubspacesBeyondLevels", "", "--subspaces 65536", "", 2, "--subspaces wants an integer from 1 to 65535",
                   "", "", false, false},
        // Finite data whose scores and tables overflow: warned, the bound not checked.
        Invocation{"OverflowingExactScores", "", "--base huge.fvecs --query q.fvecs --subspaces 2 --rerank 10 --quiet",
                   "", 0, "warning: exact scores are not finite", "", "", false, false},
        Invocation{"OverflowingTables", "", "--base huge.fvecs --query q.fvecs --subspaces 2 --rerank 10 --quiet", "",
                   0, "warning: u16 quantization steps are not finite", "(not checked", "(within)", true, false},
        // The bound line shows every term of the limit it checks.
        Invocation{"BoundLineShowsAllowance", "", SHAPE "--queries 20 --subspaces 1", "", 0, "",
                   "against its limit M*step/2 ", "", true, false},
        // Lost output is a failure.
        Invocation{"StdoutFull", "", SMALL, "/dev/full", 1, "cannot write standard output: No space left on device", "",
                   "", false, false},
        Invocation{"JsonStdoutFull", "", SMALL "--json -", "/dev/full", 1,
                   "cannot write standard output: No space left on device", "", "", false, false},
        Invocation{"JsonFileFull", "", SMALL "--json /dev/full", "", 1, "cannot write /dev/full: No space left on device",
                   "", "", false, false},
        Invocation{"HelpFull", "", "--help", "/dev/full", 1, "cannot write standard output: No space left on device", "",
                   "", false, false},
        Invocation{"JsonDirectoryMissing", "", SMALL "--json missing/r.json", "", 1,
                   "cannot write missing/r.json: No such file or directory", "", "", false, false},
        // Empty and repeated option values.
        Invocation{"JsonEquals", "", "--json=", "", 2, "--json needs a non-empty value", "", "", false, false},
        Invocation{"JsonEmptyWord", "", "--json ''", "", 2, "--json needs a non-empty value", "", "", false, false},
        Invocation{"TruthEquals", "", "--truth=", "", 2, "--truth needs a non-empty value", "", "", false, false},
        Invocation{"BaseAndQueryEquals", "", "--base= --query=", "", 2, "--base needs a non-empty value", "", "", false,
                   false},
        Invocation{"Repeated", "", "--dim 8 --dim 9", "", 2, "--dim is given twice", "", "", false, false},
        Invocation{"RepeatedMixedForms", "", "--threads 2 --threads=3", "", 2, "--threads is given twice", "", "", false,
                   false},
        // Number forms.
        Invocation{"LeadingSpace", "", "--dim ' 8'", "", 2, "--dim wants an integer from 1 to 65536, not ' 8'", "", "",
                   false, false},
        Invocation{"LeadingPlus", "", "--dim +8", "", 2, "--dim wants an integer from 1 to 65536, not '+8'", "", "",
                   false, false},
        // Streams stop at their first bad header.
        Invocation{"ZeroStream", "", "--base /dev/zero --query q.fvecs", "", 1,
                   "error: /dev/zero: record 0 has dimension count 0", "", "", false, false},
        Invocation{"RandomStream", "", "--base /dev/urandom --query q.fvecs", "", 1, "error: /dev/urandom: record", "",
                   "", false, false},
        // Shapes beyond memory, refused before allocating.
        Invocation{"BaseBeyondMemory", "", "--base-size 2000000000 --dim 4096", "", 1,
                   "error: --base-size 2000000000 --queries 1000 --dim 4096: the run needs 32.9 TB", "", "", false,
                   false},
        Invocation{"FileBeyondMemory", "", "--base terabyte.fvecs --query q.fvecs", "", 1,
                   "error: terabyte.fvecs with q.fvecs: the run needs 2.9 TB (2932031012248 bytes; ", "", "", false,
                   false},
        // Input paths that are not regular files: refused at once, never waited on (a FIFO without a
        // writer would block an ordinary open for ever; `timeout` turns a hang into a failure).
        Invocation{"FifoBase", "mkfifo fifo.fvecs 2>/dev/null; timeout 30", "--base fifo.fvecs --query q.fvecs", "", 1,
                   "error: fifo.fvecs: is a FIFO (named pipe), not a regular file or a character device", "", "",
                   false, false},
        Invocation{"FifoTruth", "mkfifo fifo.ivecs 2>/dev/null; timeout 30",
                   "--base small.fvecs --query q.fvecs --truth fifo.ivecs", "", 1,
                   "error: fifo.ivecs: is a FIFO (named pipe), not a regular file", "", "", false, false},
        Invocation{"DirectoryQuery", "", "--base small.fvecs --query .", "", 1,
                   "error: .: is a directory, not a regular file", "", "", false, false},
        Invocation{"CandidatesBeyondMemory", "", "--queries 2000000000 --rerank 2000000000 --dim 8", "", 1,
                   "candidate lists", "", "", false, false},
        // With --json -, standard output holds the JSON only.
        Invocation{"JsonOnStdout", "", SMALL "--json -", "", 0, "recall@10 against", "{\n  \"data\": ", "path ", false,
                   false},
        // Progress for every step, as lines when standard error is not a terminal.
        Invocation{"ProgressLines", "", "--base-size 300 --queries 20 --dim 8 --subspaces 2 --train 256 --rerank 10", "",
                   0, "ground truth (exact): done in", "", "", false, false},
        Invocation{"ProgressScoring", "", "--base-size 300 --queries 20 --dim 8 --subspaces 2 --train 256 --rerank 10",
                   "", 0, "pq bulk u16 + rerank 10: done in", "", "", true, false},
        // Fewer base vectors than centroids: the exact path still runs.
        Invocation{"BaseBelowCentroids", "", "--base small.fvecs --query q.fvecs --subspaces 2 --rerank 10 --quiet", "",
                   0, "PQ paths left out: k-means needs at least 256 base vectors", "exact ", "pq ", true, false},
        Invocation{"LibraryUnknown", "", "--library gpu", "", 2, "--library wants ext or core, not 'gpu'", "", "", false,
                   false},
        // --index hnsw: its options, an index file that cannot be written or read.
        Invocation{"HnswOptionWithoutIndex", "", "--ef 16", "", 2, "--ef needs --index hnsw", "", "", false, false},
        Invocation{"IndexFileWithoutIndex", "", "--save-index g.hnsw", "", 2,
                   "--save-index needs --index ivf or --index hnsw", "", "", false, false},
        Invocation{"HnswEfBelowDepth", "", "--index hnsw --ef 16,5", "", 2, "--ef wants an integer from 10 to", "", "",
                   false, false},
        Invocation{"HnswEfTwice", "", "--index hnsw --ef 16,32,16", "", 2, "--ef lists 16 twice", "", "", false, false},
        Invocation{"HnswLoadWithBuildSettings", "", "--index hnsw --load-index g.hnsw --graph-degree 8", "", 2,
                   "--graph-degree shapes a built index", "", "", false, false},
        Invocation{"HnswSaveDirectoryMissing", "", HNSW_RUN "--save-index missing/g.hnsw", "", 1,
                   "error: missing/g.hnsw", "", "", false, false},
        Invocation{"HnswLoadMissing", "", HNSW_RUN "--load-index absent.hnsw", "", 1, "error: absent.hnsw: cannot open",
                   "", "", false, false},
        Invocation{"HnswLoadForeignFile", "", HNSW_RUN "--load-index q.fvecs", "", 1, "error: q.fvecs: not an HNSW index",
                   "", "", false, false},
        Invocation{"HnswSaveThenLoad", "'" OSTREL_SEARCH_BINARY "' " HNSW_RUN "--save-index g.hnsw >/dev/null &&",
                   HNSW_RUN "--load-index g.hnsw", "", 0, "", "loaded from g.hnsw", "", false, false},
        // An f16 graph: its file holds the type, and a run of another --dtype may not load it.
        Invocation{"HnswF16SaveThenLoad", "'" OSTREL_SEARCH_BINARY "' " HNSW_RUN "--dtype f16 --save-index g16.hnsw >/dev/null &&",
                   HNSW_RUN "--dtype f16 --load-index g16.hnsw", "", 0, "", "f16 vectors (16 bytes each), loaded from g16.hnsw",
                   "", false, false},
        Invocation{"HnswLoadOtherDtype", "'" OSTREL_SEARCH_BINARY "' " HNSW_RUN "--dtype bf16 --save-index gb.hnsw >/dev/null &&",
                   HNSW_RUN "--load-index gb.hnsw", "", 2, "--dtype f32 contradicts gb.hnsw, an index of bf16 vectors", "",
                   "", false, false},
        Invocation{"BaseBelowRecallDepth", "", "--base-size 5 --quiet", "", 1,
                   "error: --base-size: recall@10 needs at least 10 base vectors, the data has 5", "", "", false,
                   false},
        // The IVF index: its options, and index files that cannot be read or written.
        Invocation{"IvfOptionWithoutIndex", "", "--lists 8", "", 2, "--lists needs --index ivf", "", "", false, false},
        Invocation{"IvfIndexUnknown", "", "--index tree", "", 2, "--index wants flat, ivf or hnsw, not 'tree'", "", "", false,
                   false},
        Invocation{"IvfCosine", "", SMALL "--index ivf --lists 8 --metric cosine", "", 2,
                   "--index ivf scores l2 and dot", "", "", false, false},
        Invocation{"IvfProbeBeyondLists", "", SMALL "--index ivf --lists 8 --probe 2,9", "", 2,
                   "--probe 9 exceeds the index's 8 lists", "", "", false, false},
        Invocation{"IvfListsBeyondBase", "", SMALL "--index ivf --lists 301", "", 1,
                   "--lists 301 needs from 1 to the 300 base vectors", "", "", false, false},
        Invocation{"IvfSaveAndLoad", "", SMALL "--index ivf --save-index a.idx --load-index b.idx", "", 2,
                   "--save-index and --load-index", "", "", false, false},
        Invocation{"IvfLoadWithShape", "", "--index ivf --load-index a.idx --subspaces 4", "", 2,
                   "--subspaces shapes a built index", "", "", false, false},
        Invocation{"IvfLoadMissing", "", LOADING "--load-index missing.idx", "", 1,
                   "error: missing.idx: cannot open: No such file or directory", "", "", false, false},
        Invocation{"IvfLoadForeign", "", LOADING "--load-index q.fvecs", "", 1,
                   "error: q.fvecs: not an IVF-PQ index", "", "", false, false},
        // An index file is counted with the data before either is read, and opened without blocking.
        Invocation{"IvfLoadBeyondMemory", "", LOADING "--load-index terabyte.fvecs", "", 1,
                   "bytes; index file 1.1 TB), more than the ", "", "", false, false},
        Invocation{"IvfLoadFifo", "mkfifo fifo.idx 2>/dev/null; timeout 30", LOADING "--load-index fifo.idx", "", 1,
                   "error: fifo.idx: is a FIFO (named pipe), not a regular file", "", "", false, false},
        Invocation{"IvfSaveOverFifo", "", SMALL "--index ivf --lists 8 --save-index fifo", "", 1,
                   "error: fifo: exists and is not a regular file", "", "", false, false},
        Invocation{"IvfSaveDirectoryMissing", "", SMALL "--index ivf --lists 8 --save-index missing/x.idx", "", 1,
                   "error: missing/x.idx: cannot create", "", "", false, false},
        // --dtype: its values, the indexes and library it does not run with, data u8 cannot hold.
        Invocation{"DtypeUnknown", "", "--dtype f64", "", 2, "--dtype wants f32, f16, bf16, u8, i8 or b1, not 'f64'",
                   "", "", false, false},
        Invocation{"DtypeWithIvf", "", "--dtype u8 --index ivf", "", 2,
                   "--dtype u8 runs with --index flat only: the ivf and hnsw indexes keep f32, f16 or bf16 vectors", "",
                   "", false, false},
        Invocation{"DtypeF16WithIvf", "", SMALL "--dtype f16 --index ivf --lists 8", "", 0, "",
                   "rerank 10 over f16 vectors (16 bytes each)", "", false, false},
        Invocation{"DtypeWithHnsw", "", "--dtype b1 --index hnsw", "", 2, "--dtype b1 runs with --index flat only", "",
                   "", false, false},
        Invocation{"DtypeWithCore", "", "--dtype f16 --library core", "", 2,
                   "--dtype f16 needs --library ext: the typed functions are the ext library's", "", "", false, false},
        Invocation{"DtypeF32KeepsPq", "", SMALL "--dtype f32", "", 0, "", "pq bulk u16 + rerank 10 ", "exact f32",
                   true, false},
        Invocation{"U8GeneratedRefused", "", SHAPE "--queries 5 --dtype u8", "", 1,
                   "error: the generated base vectors: row 0, element 0: ", "", "", false, false},
        Invocation{"U8FileRefused", "", "--base small.fvecs --query q.fvecs --dtype u8 --quiet", "", 1,
                   "error: small.fvecs: row 0, element 0: ", "", "", false, false},
        Invocation{"B1RerankBeyondBase", "", "--base small.fvecs --query q.fvecs --dtype b1 --rerank 101 --quiet", "",
                   2, "--rerank 101 exceeds the 100 base vectors", "", "", false, false}),
    [](const ::testing::TestParamInfo<Invocation>& info) { return std::string(info.param.name); });

// The line of a table that starts with `label`.
std::string line_of(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

// --save-index then --load-index: the loaded index has the built one's hash and gives the same results;
// the file against other data is refused, and a failed save leaves no file under the name.
TEST(IvfIndexFile, SaveThenLoad) {
    const Outcome built = run("", SMALL "--index ivf --lists 8 --probe 1,3 --save-index saved.idx", "");
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string ivf = LOADING "--probe 1,3 ";
    const Outcome loaded = run("", ivf + "--load-index saved.idx", "");
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const std::string hash = line_of(built.out, "index hash: ");
    ASSERT_FALSE(hash.empty()) << built.out;
    EXPECT_EQ(hash, line_of(loaded.out, "index hash: "));
    EXPECT_EQ(line_of(built.out, "results hash"), line_of(loaded.out, "results hash"));
    EXPECT_NE(loaded.out.find("loaded from saved.idx"), std::string::npos) << loaded.out;

    const Outcome other = run("", ivf + "--seed 43 --load-index saved.idx", "");
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("saved.idx: built over other vectors"), std::string::npos) << other.err;
    const Outcome wider =
        run("", "--base-size 300 --dim 16 --queries 20 --rerank 10 --quiet --index ivf --load-index saved.idx", "");
    EXPECT_EQ(wider.status, 1);
    EXPECT_NE(wider.err.find("saved.idx: built for dimension 8, the data has 16"), std::string::npos) << wider.err;
    const Outcome dot = run("", ivf + "--metric dot --load-index saved.idx", "");
    EXPECT_EQ(dot.status, 1);
    EXPECT_NE(dot.err.find("saved.idx: an index for metric l2"), std::string::npos) << dot.err;
    std::remove((Fixtures::dir + "/saved.idx").c_str());
}

// The last word of a table line (its ids hash).
std::string last_word(const std::string& line) { return line.substr(line.find_last_of(' ') + 1); }

// Every --dtype on pixel data: the same results hash on every forced ext path (a path the CPU lacks
// falls back to a lower one) and thread count; u8 finds the float32 neighbours (the pixel distances
// are exact in both), b1's rerank recovers most of them, and the JSON rows carry the type's figures.
TEST(Dtype, SameResultsOnEveryPathAndThreadCount) {
    if (!OSTREL_SEARCH_HAS_EXT) GTEST_SKIP() << "--dtype needs the ext library";
    for (const char* dtype : {"f16", "bf16", "u8", "i8", "b1"})
        for (const char* metric : {"l2", "cosine"}) {
            const std::string args = std::string("--base pixels.fvecs --query pixel_queries.fvecs --quiet --rerank 40 --dtype ") +
                                     dtype + " --metric " + metric;
            SCOPED_TRACE(args);
            std::string reference;
            for (const char* path : {"scalar", "avx2", "avx512"})
                for (const char* threads : {"1", "6"}) {
                    const Outcome r = run(std::string("OSTREL_SIMD_EXT_PATH=") + path, args + " --threads " + threads, "");
                    ASSERT_EQ(r.status, 0) << r.err;
                    const std::string hash = line_of(r.out, "results hash");
                    ASSERT_FALSE(hash.empty()) << r.out;
                    if (reference.empty()) reference = hash;
                    EXPECT_EQ(hash, reference) << path << ", " << threads << " threads\n" << r.out;
                    if (std::string(dtype) == "u8")
                        EXPECT_EQ(last_word(line_of(r.out, "exact u8 ")), last_word(line_of(r.out, "exact  "))) << r.out;
                }
        }
    const Outcome b1 = run("", "--base pixels.fvecs --query pixel_queries.fvecs --quiet --rerank 100 --dtype b1 --json -", "");
    ASSERT_EQ(b1.status, 0) << b1.err;
    const std::string json = b1.out;
    EXPECT_NE(json.find("\"dtype\": \"b1\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"bytes_per_vector\": 2, \"recall_at_10_vs_f32_exact\": "), std::string::npos) << json;
    const size_t at = json.find("\"name\": \"b1 hamming + rerank 100\"");
    ASSERT_NE(at, std::string::npos) << json;
    const double recall = std::stod(json.substr(json.find("\"recall_at_10_vs_f32_exact\": ", at) + 29));
    EXPECT_GE(recall, 0.6);
    EXPECT_LT(recall, 1.0);  // 16 bits cannot order 400 vectors like their distances
}

}  // namespace
