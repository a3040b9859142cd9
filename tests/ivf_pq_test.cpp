// The IVF-PQ index on a small generated set: its recall against exact search, results and content hash
// independent of the thread count, save -> load giving the same index and results, and a table of
// damaged, truncated, foreign and mismatched files, each refused with one message naming the file.
#include "ivf_pq.h"

#include <gtest/gtest.h>

#include "support/file_bytes.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "exact.h"
#include "index_file.h"
#include "result_hash.h"

namespace ostrel_search {
namespace {

using ostrel_test::slurp;
using ostrel_test::spit;
std::string temp_path(const std::string& name) { return ostrel_test::temp_path("ivf_pq_test", name); }

constexpr int32_t kK = 10;

// Every build, load and exact search in these tests goes through this one choice, so an index and
// the truth it is measured against come from the same kernels.
Library library() { return ext_available() ? Library::ext : Library::core; }

// 3,000 vectors of dimension 32 around 40 centres; 60 queries.
const GeneratedSet& small_set() {
    // Generated on the first call and shared by every test after that, hence const. A test that
    // needs different vectors copies the matrix or generates its own set.
    static const GeneratedSet set = generate_mixture(3000, 60, 32, 11);
    return set;
}

// The seed is fixed, so two builds differ only in what a test varies: the encoding, the metric or
// the thread count. With 8 subspaces over 32 dimensions each code covers 4 components, and 24
// lists make probe 24 an exhaustive probe.
IvfPqSettings small_settings(IvfEncoding encoding, int threads = 2) {
    IvfPqSettings s;
    s.lists = 24;
    s.subspaces = 8;
    s.encoding = encoding;
    s.train = 2000;
    s.coarse_iterations = 5;
    s.pq_iterations = 4;
    s.seed = 5;
    s.threads = threads;
    return s;
}

// Holds kK neighbours per query, so recall can be measured against it up to kK and no further.
Neighbours exact_truth(const Matrix& base, const Matrix& queries, Metric metric) {
    const ExactScorer scorer(base, metric, 512, library());
    Neighbours truth;
    exact_search(scorer, queries, kK, 2, &truth, true, "exact");
    return truth;
}

// A macro rather than a function because GTEST_SKIP returns from the function it is expanded in;
// inside a helper it would leave only the helper and the test would run on. It goes first in a
// test body, before any index is built.
#define SKIP_WITHOUT_EVERY_PATH() \
    if (!runs_every_path(library())) GTEST_SKIP() << "no ext library in this build and the CPU lacks AVX-512"

struct RecallCase {
    // Becomes the suffix of the generated test's name, so it must be unique and made of letters,
    // digits and underscores.
    const char* name;
    Metric metric;
    IvfEncoding encoding;
};

class IvfRecall : public ::testing::TestWithParam<RecallCase> {};

// Recall grows with the probe count, every list probed with a rerank of all candidates finds the exact
// neighbours, and a few probes already find most of them (measured 0.85 to 0.97 at probe 4).
TEST_P(IvfRecall, AgainstExactSearch) {
    SKIP_WITHOUT_EVERY_PATH();
    const RecallCase& c = GetParam();
    const GeneratedSet& set = small_set();
    const Neighbours truth = exact_truth(set.base, set.queries, c.metric);
    const IvfPqIndex index = IvfPqIndex::build(set.base, c.metric, small_settings(c.encoding), library());
    double previous = 0.0;
    // The order matters: each recall is compared with the one before, so the probe counts must
    // ascend. The first comparison is with 0.0 and cannot fail, and equal recalls pass.
    for (const int32_t probe : {1, 4, 24}) {
        SCOPED_TRACE("probe " + std::to_string(probe));
        // The rerank depth stays at 100 for all three probe counts, so a change in recall comes
        // from the lists visited alone.
        const IvfSearchResult r = index.search(set.queries, kK, probe, 100, 2);
        const double recall = recall_at(r.ids, truth, kK);
        EXPECT_GE(recall, previous);
        previous = recall;
        // The bound sits below the measured range quoted above, which leaves room for small shifts
        // in clustering while still catching a broken probe order or code table.
        if (probe == 4) {
            EXPECT_GE(recall, 0.75);
        }
    }
    // All 24 lists are probed and the rerank depth equals the number of vectors, so the
    // approximate codes can no longer drop a true neighbour and recall must be exactly 1.
    const IvfSearchResult all = index.search(set.queries, kK, 24, 3000, 2);
    EXPECT_EQ(recall_at(all.ids, truth, kK), 1.0);
    // Each vector belongs to exactly one list, so a full probe scans 3,000 candidates for each of
    // the 60 queries, 180,000 in all. A vector missing from the lists or stored twice would change
    // the sum.
    EXPECT_EQ(all.candidates, 3000u * 60u);
}

INSTANTIATE_TEST_SUITE_P(Cases, IvfRecall,
                         ::testing::Values(RecallCase{"l2_raw", Metric::l2, IvfEncoding::raw},
                                           RecallCase{"l2_residual", Metric::l2, IvfEncoding::residual},
                                           RecallCase{"dot_raw", Metric::dot, IvfEncoding::raw},
                                           RecallCase{"dot_residual", Metric::dot, IvfEncoding::residual}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same index bits and the same results whatever the thread count of the build and the search.
TEST(IvfPq, IndependentOfThreadCount) {
    SKIP_WITHOUT_EVERY_PATH();
    const GeneratedSet& set = small_set();
    for (const IvfEncoding encoding : {IvfEncoding::raw, IvfEncoding::residual}) {
        // The build and search on one thread are the reference; the runs with 3 and 8 threads must
        // reproduce them.
        const IvfPqIndex one = IvfPqIndex::build(set.base, Metric::l2, small_settings(encoding, 1), library());
        const IvfSearchResult want = one.search(set.queries, kK, 4, 50, 1);
        for (const int threads : {3, 8}) {
            SCOPED_TRACE(std::string(encoding_name(encoding)) + ", " + std::to_string(threads) + " threads");
            const IvfPqIndex many =
                IvfPqIndex::build(set.base, Metric::l2, small_settings(encoding, threads), library());
            // Comparing content hashes covers the index itself, so a difference in the build shows
            // up even when the few probed lists happen to give the same answers.
            EXPECT_EQ(hash_hex(one.content_hash()), hash_hex(many.content_hash()));
            const IvfSearchResult got = many.search(set.queries, kK, 4, 50, threads);
            EXPECT_EQ(want.ids.ids, got.ids.ids);
            // The keys are compared through a hash of their bits, so a sum that was merely added
            // in another order and differs in its last bit fails, although the ids would still
            // agree.
            EXPECT_EQ(hash_score_bits(want.keys), hash_score_bits(got.keys));
            EXPECT_EQ(want.candidates, got.candidates);
        }
    }
}

// Save -> load: the file's content hash is the index's, and the loaded index answers bit for bit alike.
TEST(IvfPq, SaveLoadRoundTrip) {
    SKIP_WITHOUT_EVERY_PATH();
    const GeneratedSet& set = small_set();
    for (const IvfEncoding encoding : {IvfEncoding::raw, IvfEncoding::residual}) {
        SCOPED_TRACE(encoding_name(encoding));
        const IvfPqIndex built = IvfPqIndex::build(set.base, Metric::l2, small_settings(encoding), library());
        const std::string path = temp_path(std::string("round_") + encoding_name(encoding));
        built.save(path);
        // The vectors are handed to load again, and it refuses a base whose contents differ from
        // those the index was built on.
        const IvfPqIndex loaded = IvfPqIndex::load(path, set.base, library());
        EXPECT_EQ(built.content_hash(), loaded.content_hash());
        // Reads the hash through the plain file reader, without IvfPqIndex, so the value in the
        // file is checked on its own and not only through a matching save and load.
        EXPECT_EQ(built.content_hash(),
                  IndexFileReader(path, static_cast<uint32_t>(IndexKind::ivf_pq), 1, "an IVF-PQ index").content_hash());
        EXPECT_EQ(loaded.encoding(), encoding);
        const IvfSearchResult a = built.search(set.queries, kK, 3, 40, 2), b = loaded.search(set.queries, kK, 3, 40, 2);
        EXPECT_EQ(a.ids.ids, b.ids.ids);
        EXPECT_EQ(hash_score_bits(a.keys), hash_score_bits(b.keys));
        std::remove(path.c_str());
    }
}

// The load error of `path` against `base`, or "" when it loads.
std::string load_error(const std::string& path, const Matrix& base) {
    // Only InputError counts as a refusal; another exception type escapes and fails the test.
    // Since success is the empty string, a caller that looks for a phrase or a prefix in the
    // result also fails when a bad file is accepted.
    try {
        IvfPqIndex::load(path, base, library());
        return "";
    } catch (const InputError& e) {
        return e.what();
    }
}

// Copies with memcpy because `at` need not be aligned for a 64-bit read. There is no bounds check:
// the caller must make sure that at + 8 bytes lie within the file.
uint64_t get_u64(const std::vector<uint8_t>& bytes, size_t at) {
    uint64_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// Every damage is refused with one line that starts with the file's name.
TEST(IvfPq, DamagedFilesRefused) {
    SKIP_WITHOUT_EVERY_PATH();
    const GeneratedSet& set = small_set();
    const IvfPqIndex index = IvfPqIndex::build(set.base, Metric::l2, small_settings(IvfEncoding::raw), library());
    const std::string good = temp_path("good"), bad = temp_path("bad");
    index.save(good);
    const std::vector<uint8_t> bytes = slurp(good);
    // The undamaged file has to load first; otherwise each refusal below could have a cause other
    // than the damage.
    ASSERT_EQ(load_error(good, set.base), "");
    // Section table after the 64-byte header: 32 bytes per section (tag, 0, offset, length, checksum).
    const size_t sections = bytes[20];
    // An ASSERT, because the region offsets below are computed from this count. Six sections put
    // the end of the table at 64 + 32 * 6 = 256.
    ASSERT_EQ(sections, 6u);
    struct Region {
        std::string name;
        size_t begin, end;
    };
    // Regions are half-open, so end - 1 is the last byte; a region must not be empty, or that byte
    // would lie before its begin.
    std::vector<Region> regions = {{"header", 0, 64}, {"section table", 64, 64 + 32 * sections}};
    for (size_t s = 0; s < sections; ++s) {
        // For section 2 the row starts at byte 128: its tag is there, its offset at 136 and its
        // length at 144.
        const size_t row = 64 + 32 * s;
        const uint32_t tag = static_cast<uint32_t>(bytes[row]) | static_cast<uint32_t>(bytes[row + 1]) << 8 |
                             static_cast<uint32_t>(bytes[row + 2]) << 16 | static_cast<uint32_t>(bytes[row + 3]) << 24;
        const size_t offset = static_cast<size_t>(get_u64(bytes, row + 8));
        regions.push_back({section_name(tag), offset, offset + static_cast<size_t>(get_u64(bytes, row + 16))});
    }
    struct Damage {
        std::string name;
        std::vector<uint8_t> file;
    };
    std::vector<Damage> damages;
    for (const Region& r : regions) {
        // For the header these are bytes 0, 32 and 63. One flipped bit is enough, and no byte of a
        // region may go unchecked, be it magic, padding or payload.
        for (const size_t at : {r.begin, (r.begin + r.end) / 2, r.end - 1}) {  // each region's first, middle, last byte
            std::vector<uint8_t> flipped = bytes;
            flipped[at] ^= 0x10;
            damages.push_back({"flip " + r.name + " byte " + std::to_string(at), flipped});
        }
        // The position is also the number of bytes kept, so the header's cases leave files of 0
        // and 63 bytes.
        for (const size_t at : {r.begin, r.end - 1})  // truncated at each section's start and inside its end
            damages.push_back({"truncated at " + r.name + " byte " + std::to_string(at),
                               std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(at))});
    }
    damages.push_back({"empty", {}});
    // All original bytes stay intact here, so checksums over the sections still match and only the
    // file's length gives it away.
    damages.push_back({"trailing byte", bytes});
    damages.back().file.push_back(0);
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        spit(bad, d.file);
        const std::string error = load_error(bad, set.base);
        // rfind with position 0 can match only at the start, which makes this a prefix test; an
        // accepted file yields "" and fails it.
        EXPECT_EQ(error.rfind(bad + ": ", 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }

    // Intact files that do not fit: another version or kind, other vectors, another dimension.
    const std::vector<IndexSection> none;
    // No sections are needed: the version and kind must be refused before the reader looks for any
    // section, and the expected texts prove that order.
    write_index_file(bad, static_cast<uint32_t>(IndexKind::ivf_pq), 2, none);
    EXPECT_NE(load_error(bad, set.base).find("version"), std::string::npos) << load_error(bad, set.base);
    write_index_file(bad, 99, 1, none);
    EXPECT_NE(load_error(bad, set.base).find("not an IVF-PQ index"), std::string::npos) << load_error(bad, set.base);
    Matrix other = set.base;
    // Changes one component and leaves count and dimension alone, so only a check of the vectors'
    // contents can notice it.
    other.data[1234] += 1.0f;
    EXPECT_NE(load_error(good, other).find("other vectors"), std::string::npos) << load_error(good, other);
    // Each of the next two sets differs from the original in one property, first the dimension,
    // then the count. The expected message quotes the value the index was built with, not that of
    // the matrix passed in.
    const GeneratedSet wide = generate_mixture(3000, 1, 64, 11);
    EXPECT_NE(load_error(good, wide.base).find("dimension 32"), std::string::npos) << load_error(good, wide.base);
    const GeneratedSet fewer = generate_mixture(2000, 1, 32, 11);
    EXPECT_NE(load_error(good, fewer.base).find("3000 vectors"), std::string::npos) << load_error(good, fewer.base);
    std::remove(good.c_str());
    std::remove(bad.c_str());
}

// Sections with valid checksums whose content is inconsistent: the lists are checked before use.
TEST(IvfPq, InconsistentListsRefused) {
    SKIP_WITHOUT_EVERY_PATH();
    const GeneratedSet& set = small_set();
    const IvfPqIndex index = IvfPqIndex::build(set.base, Metric::l2, small_settings(IvfEncoding::raw), library());
    const std::string good = temp_path("lists_good"), bad = temp_path("lists_bad");
    index.save(good);
    const uint32_t kind = static_cast<uint32_t>(IndexKind::ivf_pq);
    // The order is the index used below: content[0] is PARM, content[3] is LIST and content[5] is
    // CODE. Reordering the tags would make each case damage the wrong section.
    const uint32_t tags[] = {section_tag("PARM"), section_tag("CENT"), section_tag("BOOK"),
                             section_tag("LIST"), section_tag("IDS_"), section_tag("CODE")};
    std::vector<std::vector<uint8_t>> content;
    {
        IndexFileReader file(good, kind, 1, "an IVF-PQ index");
        for (const uint32_t tag : tags) {
            // Reads each section as raw bytes over its full length, so a section can be written
            // back unchanged or edited at a byte position.
            content.push_back(file.read_array<uint8_t>(tag, file.bytes_of(tag)));
        }
    }
    // Writes a complete file with one section replaced and returns its load error. The writer
    // computes fresh checksums, so the refusal has to come from the content checks. Sections
    // receive pointers into `content` and `replacement`, which must both stay alive until the file
    // is written.
    const auto rewrite = [&](size_t which, const std::vector<uint8_t>& replacement) {
        std::vector<IndexSection> sections;
        for (size_t i = 0; i < content.size(); ++i) {
            const std::vector<uint8_t>& c = i == which ? replacement : content[i];
            sections.push_back({tags[i], c.data(), c.size()});
        }
        write_index_file(bad, kind, 1, sections);
        return load_error(bad, set.base);
    };
    std::vector<uint8_t> ids = content[4];
    // The number of ids stays right while one vector is listed twice and another not at all, so a
    // check of the count would not catch it.
    std::memcpy(ids.data() + 4, ids.data(), 4);  // the first id twice
    EXPECT_NE(rewrite(4, ids).find("list ids"), std::string::npos);
    std::vector<uint8_t> offsets = content[3];
    // Offsets take 8 bytes each, low byte first, so byte 15 is the top byte of list 1's offset.
    // 0x7f there keeps the value positive even when read as signed, yet far above 3,000.
    offsets[15] = 0x7f;  // list 1 starts beyond the last vector
    EXPECT_NE(rewrite(3, offsets).find("list offsets"), std::string::npos);
    std::vector<uint8_t> params = content[0];
    params[0] = 2;  // cosine
    EXPECT_NE(rewrite(0, params).find("metric"), std::string::npos);
    std::vector<uint8_t> centroids = content[1];
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Byte 40 is the eleventh float, inside the first centroid's 32 components.
    std::memcpy(centroids.data() + 40, &nan, sizeof nan);
    EXPECT_NE(rewrite(1, centroids).find("not finite"), std::string::npos);
    std::vector<uint8_t> codes = content[5];
    // One byte short of a whole number of codes; here only the file name prefix is required, not a
    // particular wording.
    codes.pop_back();
    EXPECT_NE(rewrite(5, codes).find(bad + ": "), std::string::npos);
    std::remove(good.c_str());
    std::remove(bad.c_str());
}

}  // namespace
}  // namespace ostrel_search
