// The index file's framing: a round trip, and a table of damaged, truncated, foreign and mismatched files,
// each refused with one message naming the file.
#include "index_file.h"

#include <gtest/gtest.h>

#include "support/file_bytes.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrel_search {
namespace {

using ostrel_test::slurp;
using ostrel_test::spit;
std::string temp_path(const std::string& name) { return ostrel_test::temp_path("index_file_test", name); }

constexpr uint32_t kKind = 7;
// The version message expected further down spells out 3 and 4, so it has to change along with
// this.
constexpr uint32_t kVersion = 3;
constexpr uint32_t kParams = section_tag("PARM");
constexpr uint32_t kRows = section_tag("ROWS");

// What went into the file, kept so that the round trip can compare it with what comes out.
struct Written {
    std::vector<float> rows;
    FieldWriter params;
    uint64_t hash;
};

// Two sections: 3 parameter fields, and 1,001 floats (a length that is no multiple of the 8-byte word).
Written write_sample(const std::string& path) {
    Written w;
    // Runs from -3.0 to 497.0 in steps of 0.5, all exact in a float, so they can be compared with
    // ==. The 4,004 bytes are 500 words and 4 bytes over.
    for (int i = 0; i < 1001; ++i) w.rows.push_back(static_cast<float>(i) * 0.5f - 3.0f);
    // The count comes first because the reader uses it to size the rows. Fields carry no names, so
    // reads must follow this order and these types.
    w.params.u32(1001);
    w.params.i64(-5);
    w.params.f32(2.5f);
    const std::vector<IndexSection> sections = {w.params.section(kParams),
                                                {kRows, w.rows.data(), w.rows.size() * sizeof(float)}};
    write_index_file(path, kKind, kVersion, sections);
    // Computed from the same sections as the file, which gives the reader's content hash something
    // independent of the file to match.
    w.hash = index_content_hash(kKind, kVersion, sections);
    return w;
}

// Opens and reads every section of `path`; returns the error message, or "" when it is accepted.
std::string load_error(const std::string& path, uint32_t kind = kKind, uint32_t version = kVersion) {
    try {
        IndexFileReader file(path, kind, version, "a test index");
        FieldReader params(file, kParams);
        const uint32_t count = params.u32();
        params.i64();
        params.f32();
        params.finish();
        // The floats are thrown away: the call is here for the checks made while reading.
        file.read_array<float>(kRows, count);
        return "";
    } catch (const InputError& e) {
        return e.what();
    }
}

TEST(IndexFile, RoundTripKeepsEveryByteAndTheContentHash) {
    const std::string path = temp_path("round_trip");
    const Written w = write_sample(path);
    IndexFileReader file(path, kKind, kVersion, "a test index");
    EXPECT_EQ(file.content_hash(), w.hash);
    FieldReader params(file, kParams);
    EXPECT_EQ(params.u32(), 1001u);
    EXPECT_EQ(params.i64(), -5);
    EXPECT_EQ(params.f32(), 2.5f);
    params.finish();
    EXPECT_EQ(file.read_array<float>(kRows, 1001), w.rows);
    EXPECT_FALSE(file.has(section_tag("NONE")));
    // access returns 0 when the file exists, so any other value means the temporary one is gone.
    // Its name is the target's with the process id added.
    EXPECT_NE(access((path + ".tmp-" + std::to_string(::getpid())).c_str(), F_OK), 0) << "temporary file left";
    std::remove(path.c_str());
}

TEST(IndexFile, ChecksumSeesEveryWordAndTheLength) {
    // 100 bytes are 12 words of 8 and a tail of 4, so the loop reaches whole words and the tail
    // alike.
    std::vector<uint8_t> bytes(100, 0);
    const uint64_t base = index_checksum(bytes.data(), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] ^= 1;
        EXPECT_NE(index_checksum(bytes.data(), bytes.size()), base) << "byte " << i;
        // Undoes the flip, so each round differs from the base in one byte only.
        bytes[i] ^= 1;
    }
    // All bytes are zero again, so the two inputs differ in nothing but their length.
    EXPECT_NE(index_checksum(bytes.data(), 99), base);  // a zero byte less
}

TEST(IndexFile, RefusesDamagedTruncatedForeignAndMismatchedFiles) {
    const std::string good = temp_path("good");
    write_sample(good);
    const std::vector<uint8_t> bytes = slurp(good);
    // The byte at 4100 is changed below, so the sample must reach beyond it.
    ASSERT_GT(bytes.size(), 4096u);
    const std::string bad = temp_path("bad");
    struct Case {
        std::string name;
        std::vector<uint8_t> file;
        // An empty string is found in any message, so those cases accept whichever check speaks
        // first.
        const char* expect;
    };
    std::vector<Case> cases;
    // One flipped byte in each region: magic, versions, counts, length, header checksum, reserved bytes,
    // table, each section and the padding between sections.
    for (size_t at : {0u, 8u, 12u, 16u, 20u, 24u, 32u, 40u, 64u, 72u, 80u, 88u, 100u, 120u, 128u, 150u, 200u, 4100u,
                      static_cast<unsigned>(bytes.size() - 1)}) {
        std::vector<uint8_t> damaged = bytes;
        // Flipping a bit changes the byte whatever it held, which storing a fixed value would not
        // guarantee.
        damaged[at] ^= 0x40;
        cases.push_back({"byte " + std::to_string(at) + " flipped", damaged, ""});
    }
    for (size_t cut : {0u, 1u, 63u, 64u, 96u, 128u, 129u, 4000u, static_cast<unsigned>(bytes.size() - 1)})
        cases.push_back({"cut at " + std::to_string(cut), {bytes.begin(), bytes.begin() + cut}, ""});
    // The original bytes are all intact here, so only the file's length can reveal the extra one.
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    cases.push_back({"one trailing byte", longer, "trailing bytes"});
    // Six bytes are also too few for an index, yet the message must say that the file is foreign.
    cases.push_back({"text file", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a test index"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(bad, c.file);
        const std::string error = load_error(bad);
        // This also catches a file that was accepted: load_error then returns "", which does not
        // start with the path.
        EXPECT_EQ(error.rfind(bad + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // The good file is opened with a different kind, then a different version, so nothing but that
    // field can be the cause.
    EXPECT_NE(load_error(good, kKind + 1).find("not a test index"), std::string::npos);
    EXPECT_NE(load_error(good, kKind, kVersion + 1).find("index version 3, this build reads version 4"),
              std::string::npos);
    std::remove(good.c_str());
    std::remove(bad.c_str());
}

TEST(IndexFile, RefusesWhatIsNoRegularFileWithoutBlocking) {
    const std::string fifo = temp_path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO to read normally blocks until a writer appears, so a mistake here would show
    // as a test that hangs.
    EXPECT_NE(load_error(fifo).find("not a regular file"), std::string::npos);  // no writer: open must not wait
    // Writing over it would replace the FIFO with a file: refused, the FIFO left as it was.
    try {
        write_index_file(fifo, kKind, kVersion, {});
        ADD_FAILURE() << "a FIFO was written over";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find(fifo + ": exists and is not a regular file"), std::string::npos) << e.what();
    }
    // lstat looks at the name itself, so a link put in the FIFO's place would not pass.
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::remove(fifo.c_str());
    // A directory can be opened for reading, so it too has to be refused by its type.
    EXPECT_NE(load_error(::testing::TempDir()).find("not a regular file"), std::string::npos);
    EXPECT_NE(load_error(temp_path("missing")).find("cannot open"), std::string::npos);
}

TEST(IndexFile, WriteFailureNamesThePath) {
    // The parent directory does not exist, so creating the file fails. The message must start with
    // the path the caller gave, not with a temporary name.
    const std::string path = temp_path("no_such_dir") + "/index";
    std::vector<float> rows(4, 1.0f);
    try {
        write_index_file(path, kKind, kVersion, {{kRows, rows.data(), 16}});
        FAIL() << "no error";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(path + ": cannot create", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace ostrel_search
