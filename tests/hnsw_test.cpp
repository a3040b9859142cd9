// The HNSW index: recall against the exact search for every metric, one graph whatever the thread count,
// the graph's invariants, f16 / bf16 rows against the float32 graph of their widened values, save -> load
// -> the same results, and a table of damaged or inconsistent files, each refused with one message naming
// the file. (The same graph on every ext path and CPU: the
// hnsw_paths_* and qemu_Haswell_search_hashes_hnsw tests run the program there.)
#include "hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "hnsw_run.h"
#include "index_file.h"
#include "options.h"

namespace ostrel_search {
namespace {

// The process id keeps test processes that run at the same time apart. Within one process the same
// name gives the same path, so each use needs a name of its own.
std::string temp_path(const char* name) {
    return ::testing::TempDir() + "hnsw_test_" + std::to_string(::getpid()) + "_" + name;
}

// Degree 8 gives level-0 lists of 16 ids, twice the degree; the damaged-file cases below count on
// that row size. A different batch gives a different graph, so hashes compare only between indexes
// built with the same one.
HnswSettings small_settings(int32_t batch = 64) {
    HnswSettings s;
    s.degree = 8;
    s.ef_construction = 64;
    s.batch = batch;
    return s;
}

// 2,000 base vectors of 32 floats and 50 queries from the generated mixture: seconds to build.
const GeneratedSet& small_set() {
    // Generated on the first call and then shared by the tests, which must copy it before changing
    // a value.
    static const GeneratedSet set = generate_mixture(2000, 50, 32, 7);
    return set;
}
std::shared_ptr<const Matrix> small_base() {
    static const auto base = std::make_shared<const Matrix>(small_set().base);
    return base;
}

// The ten true neighbours of each query, found by scoring the whole base; recall is measured
// against these.
Neighbours exact_of(const Matrix& base, const Matrix& queries, Metric metric) {
    const ExactScorer scorer(base, metric, 512, Library::ext);
    Neighbours truth;
    exact_search(scorer, queries, 10, 2, &truth, true, "truth");
    return truth;
}

class HnswMetric : public ::testing::TestWithParam<Metric> {};

// Keys must not decrease along a result row, whatever the metric, so a smaller key means a nearer
// vector for dot and cosine too.
TEST_P(HnswMetric, RecallAgainstExactSearchAndOrderedKeys) {
    HnswIndex index(small_base(), GetParam(), small_settings());
    index.build(3);
    const Neighbours truth = exact_of(*small_base(), small_set().queries, GetParam());
    const HnswResult r = index.search(small_set().queries, 10, 64, 2);
    // 50 queries with 10 neighbours each make 500 true ids; 0.97 lets at most 15 of them be
    // missed.
    EXPECT_GE(recall_at(r.ids, truth, 10), 0.97);
    EXPECT_GT(r.distances, 0u);
    // The exact search scores 50 * 2000 = 100,000 pairs, so the index must stay below 50,000.
    EXPECT_LT(r.distances, 50u * 2000u / 2);  // far fewer scores than the exact search's
    for (size_t q = 0; q < 50; ++q)
        for (size_t i = 1; i < 10; ++i) EXPECT_LE(r.keys[q * 10 + i - 1], r.keys[q * 10 + i]) << "query " << q;
}

INSTANTIATE_TEST_SUITE_P(Metrics, HnswMetric, ::testing::Values(Metric::l2, Metric::dot, Metric::cosine),
                         [](const ::testing::TestParamInfo<Metric>& info) { return std::string(metric_name(info.param)); });

// Every list within its capacity, no self link, no duplicate, every link to a node of that level.
void expect_valid_graph(const HnswIndex& g) {
    for (int32_t node = 0; node < g.rows(); ++node)
        for (int32_t l = 0; l <= g.level_of(node); ++l) {
            // links[0] is the number of links and the ids follow at 1 .. links[0], hence the loops
            // that start at 1.
            const int32_t* links = g.links(node, l);
            // This one is an ASSERT because the loop below reads as many ids as the count says; a
            // count beyond the capacity would take it past the end of the list.
            ASSERT_LE(links[0], g.capacity(l)) << "node " << node << " level " << l;
            for (int32_t j = 1; j <= links[0]; ++j) {
                EXPECT_NE(links[j], node);
                // A search at level l goes on from the linked node's own list at l, which exists
                // only if that node reaches this level.
                EXPECT_GE(g.level_of(links[j]), l);
                for (int32_t k = 1; k < j; ++k) EXPECT_NE(links[j], links[k]) << "node " << node;
            }
        }
    // Searches start at the entry point and descend, so it has to lie on the highest level in use.
    EXPECT_EQ(g.level_of(g.entry_point()), g.max_level());
}

TEST(Hnsw, OneGraphAtAnyThreadCountAndBatchesThatChangeIt) {
    uint64_t first = 0;
    // One thread must stay first in this list: its hash is the reference for the other counts.
    for (int threads : {1, 4, 9}) {
        HnswIndex index(small_base(), Metric::l2, small_settings());
        index.build(threads);
        expect_valid_graph(index);
        if (threads == 1) first = index.graph_hash();
        EXPECT_EQ(index.graph_hash(), first) << threads << " threads";
    }
    HnswIndex sequential(small_base(), Metric::l2, small_settings(1));
    sequential.build(4);
    EXPECT_NE(sequential.graph_hash(), first);  // the batch is part of the build's definition
    expect_valid_graph(sequential);
}

TEST(Hnsw, TinyAndDegenerateSets) {
    // One vector, fewer vectors than k, and identical vectors (every key ties: ids decide).
    for (int rows : {1, 3, 40}) {
        auto base = std::make_shared<Matrix>();
        base->rows = rows;
        base->dim = 4;
        // Every component is 0.5, so all rows are equal and so are their distances to any query.
        base->data.assign(static_cast<size_t>(rows) * 4, 0.5f);
        HnswIndex index(base, Metric::l2, small_settings(8));
        index.build(2);
        expect_valid_graph(index);
        const HnswResult r = index.search(*base, 10, 16, 2);
        // Looks at the first query's row only. With 3 rows it must read 0, 1, 2 and then seven
        // times -1; with 40 rows it must read 0 to 9, although all 40 tie.
        for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(r.ids.ids[static_cast<size_t>(i)], i < rows ? i : -1) << rows;
        const std::string path = temp_path("tiny.hnsw");  // a file whose upper levels may be empty
        index.save(path);
        EXPECT_EQ(HnswIndex::load(path).graph_hash(), index.graph_hash()) << rows;
        std::remove(path.c_str());
    }
    // A query of 5 floats against a base of 32 must be refused, not read past its end.
    Matrix wrong;
    wrong.rows = 1;
    wrong.dim = 5;
    wrong.data.assign(5, 0.0f);
    HnswIndex index(small_base(), Metric::l2, small_settings());
    EXPECT_THROW(index.search(wrong, 10, 16, 1), std::invalid_argument);
    // The search width 9 is below k = 10, so it could not hold enough candidates for a full
    // answer.
    EXPECT_THROW(index.search(small_set().queries, 10, 9, 1), std::invalid_argument);
    HnswSettings bad = small_settings();
    // At degree 1 the chance 1/M of reaching the next level would be 1, so no level would be the
    // last.
    bad.degree = 1;
    EXPECT_THROW(HnswIndex(small_base(), Metric::l2, bad), std::invalid_argument);
    EXPECT_THROW(HnswIndex(nullptr, Metric::l2, small_settings()), std::invalid_argument);
}

TEST(Hnsw, VisitMarksSurviveTheirWrap) {
    // One query 20,000 times on one worker: its searches (one per level) pass 65,535, where the marks are
    // cleared and their epoch starts again; every answer stays the first one.
    HnswIndex index(small_base(), Metric::l2, small_settings());
    index.build(4);
    Matrix same;
    same.rows = 20000;
    same.dim = small_base()->dim;
    for (int32_t i = 0; i < same.rows; ++i)
        same.data.insert(same.data.end(), small_set().queries.row(3), small_set().queries.row(3) + same.dim);
    // A single thread makes all 20,000 queries use the same marks; spread over several workers,
    // each set of marks would see fewer searches and might not wrap.
    const HnswResult r = index.search(same, 10, 16, 1);
    // Guards the test itself: the wrap is reached only with at least four levels, as 20,000 * 3 =
    // 60,000 falls short and 20,000 * 4 = 80,000 does not.
    ASSERT_GT(static_cast<int64_t>(same.rows) * (index.max_level() + 1), 65535);
    for (int32_t i = 1; i < same.rows; ++i)
        ASSERT_TRUE(std::equal(r.ids.row(0), r.ids.row(0) + 10, r.ids.row(static_cast<size_t>(i)))) << "query " << i;
}

TEST(Hnsw, LevelsFollowTheirDistribution) {
    // P(level >= 1) = 1/M: about 6,250 of 100,000 at M = 16, none beyond the cap.
    int above = 0;
    for (int64_t id = 0; id < 100000; ++id) above += hnsw_level(42, id, 16) >= 1;
    // The spread of such a count is about 77 (the root of 100,000 * 1/16 * 15/16), so 300 is
    // nearly four times that. Seed and ids are fixed, so the count is the same on every run.
    EXPECT_NEAR(above, 6250, 300);
    // The draw must depend on its arguments alone: loading a file draws each node's level again
    // and refuses one that differs.
    EXPECT_EQ(hnsw_level(42, 17, 16), hnsw_level(42, 17, 16));
}

// f16 and bf16 rows: the graph, the results and their keys are those of the float32 index over the
// widened rows, bit for bit, at another thread count, and again after a save and a load (the file holding
// the 16-bit patterns); values that are not finite are refused.
TEST(HnswTyped, HalfRowsGiveTheFloatGraphOfTheWidenedRows) {
    const Matrix& base = *small_base();
    for (const ElementType type : {ElementType::f16, ElementType::bf16})
        for (const Metric metric : {Metric::l2, Metric::cosine}) {
            SCOPED_TRACE(::testing::Message() << element_type_name(type) << " " << metric_name(metric));
            auto halves = std::make_shared<std::vector<uint16_t>>();
            // A copy, because the loop below overwrites each float with its rounded value.
            auto widened = std::make_shared<Matrix>(base);
            // Each float is narrowed to 16 bits and widened again, so both indexes hold exactly
            // the same numbers. The patterns are appended in the matrix's own order, row after
            // row.
            for (float& x : widened->data) {
                halves->push_back(type == ElementType::f16 ? f16_from_f32(x) : bf16_from_f32(x));
                x = type == ElementType::f16 ? f32_from_f16(halves->back()) : f32_from_bf16(halves->back());
            }
            HnswIndex typed(HnswVectors::of_halves(type, halves, base.dim), metric, small_settings());
            HnswIndex reference(widened, metric, small_settings());
            typed.build(3);
            reference.build(1);
            ASSERT_EQ(typed.graph_hash(), reference.graph_hash());
            const HnswResult a = typed.search(small_set().queries, 10, 32, 2);
            const HnswResult b = reference.search(small_set().queries, 10, 32, 1);
            EXPECT_EQ(a.ids.ids, b.ids.ids);
            // Compares the bytes of the keys, so even a difference in the last bit or in the sign
            // of a zero fails.
            EXPECT_EQ(0, std::memcmp(a.keys.data(), b.keys.data(), a.keys.size() * sizeof(float)));

            const std::string path = temp_path("typed.hnsw");
            typed.save(path);
            const HnswIndex loaded = HnswIndex::load(path);
            // The file goes before the loaded index is used, so the checks below run on an index
            // whose file has been removed.
            std::remove(path.c_str());
            EXPECT_EQ(loaded.element_type(), type);
            EXPECT_EQ(loaded.graph_hash(), typed.graph_hash());
            // The stored patterns themselves come back, not floats rounded a second time.
            EXPECT_EQ(*loaded.vectors().halves, *halves);
            EXPECT_EQ(loaded.search(small_set().queries, 10, 32, 4).ids.ids, a.ids.ids);
        }
    // 64 patterns of 1.0 form two rows of 32. Element 37 is 1 * 32 + 5, which gives the row and
    // column in the message.
    auto bad = std::make_shared<std::vector<uint16_t>>(64, uint16_t{0x3c00});
    (*bad)[37] = 0x7e00;  // an f16 NaN: row 1, column 5
    try {
        HnswVectors::of_halves(ElementType::f16, bad, 32);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "x: row 1, column 5 is a NaN (f16 bits 0x7e00); every value must be finite");
    }
    // Refused for the type: u8 is not a 16-bit float type, though 32 values would fill one row.
    EXPECT_THROW(HnswVectors::of_halves(ElementType::u8, std::make_shared<std::vector<uint16_t>>(32), 32),
                 std::invalid_argument);
    // Refused for the size: 33 values are not a whole number of rows of 32.
    EXPECT_THROW(HnswVectors::of_halves(ElementType::bf16, std::make_shared<std::vector<uint16_t>>(33), 32),
                 std::invalid_argument);
}

// One index and its saved file serve a whole suite, so a test must leave path_ holding a valid
// file of the same graph. Tests that need a broken file work on a copy.
class HnswFile : public ::testing::Test {
  protected:
    // Runs once for each suite, so once for HnswFile and again for the damaged-file suite derived
    // from it, after the first suite has been torn down.
    static void SetUpTestSuite() {
        index_ = new HnswIndex(small_base(), Metric::cosine, small_settings());
        index_->build(4);
        path_ = temp_path("saved.hnsw");
        index_->save(path_);
    }
    static void TearDownTestSuite() {
        std::remove(path_.c_str());
        delete index_;
    }
    static HnswIndex* index_;
    static std::string path_;
};
HnswIndex* HnswFile::index_ = nullptr;
std::string HnswFile::path_;

TEST_F(HnswFile, SaveLoadGivesTheSameGraphAndResults) {
    const HnswIndex loaded = HnswIndex::load(path_);
    EXPECT_EQ(loaded.graph_hash(), index_->graph_hash());
    EXPECT_EQ(loaded.metric(), Metric::cosine);
    const HnswResult a = index_->search(small_set().queries, 10, 32, 2), b = loaded.search(small_set().queries, 10, 32, 3);
    EXPECT_EQ(a.ids.ids, b.ids.ids);
    // The searches used 2 and 3 threads, so this also shows that the keys do not depend on the
    // thread count.
    EXPECT_EQ(0, std::memcmp(a.keys.data(), b.keys.data(), a.keys.size() * sizeof(float)));
    // Saving again over the file replaces it whole.
    loaded.save(path_);
    EXPECT_EQ(HnswIndex::load(path_).graph_hash(), index_->graph_hash());
}

TEST_F(HnswFile, TheProgramRefusesAnIndexOfOtherData) {
    Options o;
    o.load_index_path = path_;
    // One float of 64,000 changes and the shape stays, so the refusal has to come from the
    // contents; that is why the message shows the same size twice.
    Matrix other = *small_base();
    other.data[100] += 1.0f;
    try {
        load_hnsw_for(&o, other);
        ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), path_ + ": an index of other base vectors (2000 x 32) than this run's (2000 x 32)");
    }
    // A metric given by the user that differs from the file's is an error, even with the right
    // base.
    o.metric = Metric::l2;
    o.metric_given = true;
    EXPECT_THROW(load_hnsw_for(&o, *small_base()), UsageError);
    // With no metric given, the file's wins: o.metric still says l2 here and must be cosine after
    // the load.
    o.metric_given = false;
    EXPECT_EQ(load_hnsw_for(&o, *small_base())->graph_hash(), index_->graph_hash());
    EXPECT_EQ(o.metric, Metric::cosine);
}

// The saved file's sections, for rewriting one of them with valid checksums.
struct Sections {
    // tags[i] names the section held in bytes[i]. Both keep the order in which the sections were
    // read, and are written back in it.
    std::vector<uint32_t> tags;
    std::vector<std::vector<uint8_t>> bytes;
    // Returns a reference, so callers edit the section in place. The array of 5 is a four-letter
    // name and its terminating zero.
    std::vector<uint8_t>& of(const char (&name)[5]) {
        for (size_t i = 0; i < tags.size(); ++i)
            if (tags[i] == section_tag(name)) return bytes[i];
        throw std::logic_error("no section");
    }
};
constexpr uint32_t kHnswVersion = 1;  // float32 vectors; 2: PARM ends with the element type
constexpr size_t kElementTypeAt = 48;  // PARM's element type field (version 2)
Sections read_sections(const std::string& path) {
    IndexFileReader file(path, static_cast<uint32_t>(IndexKind::hnsw), kHnswVersion, "an HNSW index");
    Sections s;
    for (const char* name : {"PARM", "LEVL", "LNK0", "LNKU", "VECS"}) {
        // In the list the names have decayed to pointers, while section_tag takes an array of 5.
        // The cast is valid because each name has four letters and a terminating zero.
        const uint32_t tag = section_tag(*reinterpret_cast<const char(*)[5]>(name));
        s.tags.push_back(tag);
        s.bytes.push_back(file.read_array<uint8_t>(tag, file.bytes_of(tag)));
    }
    return s;
}
// The file is written anew with checksums that fit the edited bytes, so a damaged value gets past
// the checksum test and has to be caught by the check meant for it. The sections only point into
// s, which must live until the write returns.
void write_sections(const std::string& path, const Sections& s, uint32_t version = kHnswVersion) {
    std::vector<IndexSection> sections;
    for (size_t i = 0; i < s.tags.size(); ++i) sections.push_back({s.tags[i], s.bytes[i].data(), s.bytes[i].size()});
    write_index_file(path, static_cast<uint32_t>(IndexKind::hnsw), version, sections);
}
// Copies through memcpy because a byte vector promises no alignment for int32_t. Nothing checks
// the range: a caller that writes past the current end must resize first, as the version 2 cases
// do.
void put_i32(std::vector<uint8_t>& bytes, size_t at, int32_t v) { std::memcpy(bytes.data() + at, &v, sizeof v); }

// A float32 graph written as version 2 (PARM ending with the element type f32) loads as the same graph.
TEST_F(HnswFile, ReadsTheTypedVersionOfFloatRows) {
    Sections s = read_sections(path_);
    s.of("PARM").resize(kElementTypeAt + 4);
    put_i32(s.of("PARM"), kElementTypeAt, static_cast<int32_t>(ElementType::f32));
    const std::string typed = temp_path("version2.hnsw");
    write_sections(typed, s, 2);
    const HnswIndex loaded = HnswIndex::load(typed);
    std::remove(typed.c_str());
    EXPECT_EQ(loaded.graph_hash(), index_->graph_hash());
    EXPECT_EQ(loaded.element_type(), ElementType::f32);
}

struct Damage {
    const char* name;
    // Changes the file at path in place. A plain function pointer is enough, as none of the
    // lambdas captures anything.
    void (*apply)(const std::string& path);
    const char* message;  // after "PATH: "
};

// Without this, GoogleTest would print a parameter as raw bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class HnswDamagedFile : public HnswFile, public ::testing::WithParamInterface<Damage> {};

constexpr size_t kRow0 = 0;  // node 0's level-0 list: count, then 16 ids
const Damage kDamages[] = {
    {"FlippedByte", [](const std::string& p) {
         // Writes into the file directly, leaving the stored checksum as it was. The fifth byte
         // from the end belongs to VECS, the last section.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-5, std::ios::end);
         f.put('\x5a');
     }, "section VECS is damaged (checksum mismatch)"},
    {"Truncated", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 4000), 0); }, "truncated: 4000 bytes"},
    {"OtherKind", [](const std::string& p) {
         const uint32_t v = 1;
         write_index_file(p, static_cast<uint32_t>(IndexKind::ivf_pq), 1, {{section_tag("PARM"), &v, sizeof v}});
     }, "not an HNSW index (index kind"},
    {"LinkOutOfRange", [](const std::string& p) {
         Sections s = read_sections(p);
         // Byte 4 is the first id after the count. The ids run from 0 to 1999, so 2000 is the
         // first one out of range.
         put_i32(s.of("LNK0"), kRow0 + 4, 2000);
         write_sections(p, s);
     }, "node 0 links to 2000, no node of level 0"},
    {"SelfLink", [](const std::string& p) {
         Sections s = read_sections(p);
         // Id 0 is in range, so only the test for a link from a node to itself can refuse it.
         put_i32(s.of("LNK0"), kRow0 + 4, 0);
         write_sections(p, s);
     }, "node 0 links to 0, no node of level 0"},
    {"TooManyLinks", [](const std::string& p) {
         Sections s = read_sections(p);
         // One more than the 16 ids a level-0 row has room for; the 17th would be read from node
         // 1's row.
         put_i32(s.of("LNK0"), kRow0, 17);
         write_sections(p, s);
     }, "node 0 has 17 links at level 0"},
    {"LevelNotItsDraw", [](const std::string& p) {
         Sections s = read_sections(p);
         // Flips the lowest bit of node 5's level, so a level of 0 becomes 1. The level no longer
         // equals the one drawn from the seed and the node's id.
         s.of("LEVL")[5] ^= 1;
         write_sections(p, s);
     }, "node 5's level is not the draw of its seed"},
    {"EntryPointNotOnTop", [](const std::string& p) {
         Sections s = read_sections(p);
         // Node 1999 exists, so the id alone is valid; it is refused because the node is not on
         // the top level.
         put_i32(s.of("PARM"), 32, 1999);
         write_sections(p, s);
     }, "entry point 1999 at level"},
    {"LinksThatDoNotMatchTheHash", [](const std::string& p) {
         Sections s = read_sections(p);
         std::vector<uint8_t>& l0 = s.of("LNK0");
         // Both links stay valid and the set of links is unchanged. Only their order differs, so
         // no check but the hash can notice, which shows that the hash covers the order.
         std::swap_ranges(l0.begin() + 4, l0.begin() + 8, l0.begin() + 8);  // node 0's first two links
         write_sections(p, s);
     }, "the graph does not match its hash"},
    {"VectorNotFinite", [](const std::string& p) {
         Sections s = read_sections(p);
         const float nan = std::numeric_limits<float>::quiet_NaN();
         // Byte 64 is float number 16 of the section. The checksum fits the NaN, so the values
         // themselves must be examined.
         std::memcpy(s.of("VECS").data() + 64, &nan, sizeof nan);
         write_sections(p, s);
     }, "a base vector holds a value that is not finite"},
    {"UnknownMetric", [](const std::string& p) {
         Sections s = read_sections(p);
         put_i32(s.of("PARM"), 0, 9);
         write_sections(p, s);
     }, "unknown metric code 9"},
    {"UnknownElementType", [](const std::string& p) {
         Sections s = read_sections(p);
         s.of("PARM").resize(kElementTypeAt + 4);
         put_i32(s.of("PARM"), kElementTypeAt, 9);
         write_sections(p, s, 2);
     }, "unknown element type code 9"},
    {"ElementTypeNoGraphHolds", [](const std::string& p) {
         Sections s = read_sections(p);
         s.of("PARM").resize(kElementTypeAt + 4);
         // Unlike code 9, u8 is a known element type, so it passes the test for unknown codes and
         // must be refused because a graph cannot hold it.
         put_i32(s.of("PARM"), kElementTypeAt, static_cast<int32_t>(ElementType::u8));
         write_sections(p, s, 2);
     }, "vectors of element type u8"},
};

TEST_P(HnswDamagedFile, IsRefusedWithOneLineNamingIt) {
    const std::string path = temp_path(GetParam().name);
    {
        // The copy sits in a block of its own so that both streams are closed, and the output
        // flushed, before the damage is applied to the file.
        std::ifstream in(path_, std::ios::binary);
        std::ofstream out(path, std::ios::binary);
        out << in.rdbuf();
    }
    GetParam().apply(path);
    try {
        HnswIndex::load(path);
        ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
        const std::string what = e.what();
        // rfind from position 0 can match only at the start, so this tests that the message begins
        // with the path.
        EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
        EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    std::remove(path.c_str());
}

// The names become parts of test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, HnswDamagedFile, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel_search
