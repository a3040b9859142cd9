// The index file every index kind of the project is saved in: a fixed header, a section table, then the
// sections, each with its own length and checksum. Little-endian throughout (x86-64 and aarch64 both are).
//
//   bytes 0..63    header: magic "OSTRELIX", u32 container version, u32 kind, u32 kind version,
//                  u32 section count, u64 file length, u64 checksum of the header (this field as 0) and
//                  the section table, 24 zero bytes
//   64..           section table, 32 bytes per section: u32 tag, u32 0, u64 offset, u64 length, u64 checksum
//   then           the sections, each at a 64-byte aligned offset, zero padding between them
//
// An index kind owns its sections (a tag each, four ASCII letters) and its kind version; this file owns
// the framing. The reader refuses, with one line naming the file and the problem, anything that is not a
// whole, intact file of the expected kind and version, before the caller allocates anything from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"

namespace ostrel_search {

// The index kinds, one number each: a file of one kind is never read as another.
enum class IndexKind : uint32_t { ivf_pq = 1, hnsw = 2 };

// A section tag from four ASCII letters: section_tag("PARM").
constexpr uint32_t section_tag(const char (&name)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(name[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(name[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(name[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(name[3])) << 24;
}
std::string section_name(uint32_t tag);  // the four letters, or its hex value when they are not printable

// Checksum of the sections and of the header: four 64-bit multiply-xor lanes over 8-byte words (each
// step a bijection of the lane, so a change of any one word always changes the result), the tail
// zero-padded, the length mixed in last. Several GB/s: one multiply per word per lane.
uint64_t index_checksum(const void* data, uint64_t bytes);

struct IndexSection {
    uint32_t tag;
    const void* data;
    uint64_t bytes;
};

// Writes the sections to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// so a crash leaves either the old file or the new one under the name, never part of one. Throws
// InputError "PATH: problem" (with the system's reason) on any failure, removing the temporary file.
void write_index_file(const std::string& path, uint32_t kind, uint32_t kind_version,
                      const std::vector<IndexSection>& sections);
// The checks write_index_file makes before writing, for a caller to make before the work that the file
// would hold: `path` is new or a regular file, in a folder this process may create files in.
void check_index_target(const std::string& path);

// A hash of an index's content: kind, kind version and every section's tag, length and checksum in
// order. The same for the sections in memory and for the file written from them (IndexFileReader).
uint64_t index_content_hash(uint32_t kind, uint32_t kind_version, const std::vector<IndexSection>& sections);

class IndexFileReader {
  public:
    // Opens `path` without blocking (a FIFO or device is refused, not waited on), requires a regular file
    // that fits in memory, and checks the header and the table: magic, container version, kind, kind
    // version, table checksum, the file's length, every section inside the file, no tag twice, no two
    // sections overlapping. `what` names the expected kind, with its article, in messages ("an IVF-PQ index").
    IndexFileReader(const std::string& path, uint32_t kind, uint32_t kind_version, const char* what);
    // The same for a kind whose files of versions oldest_version .. kind_version this build reads
    // (version() says which one the file is).
    IndexFileReader(const std::string& path, uint32_t kind, uint32_t oldest_version, uint32_t kind_version,
                    const char* what);
    ~IndexFileReader();
    IndexFileReader(const IndexFileReader&) = delete;
    IndexFileReader& operator=(const IndexFileReader&) = delete;

    bool has(uint32_t tag) const;
    // The length of section `tag`; throws when the file has none.
    uint64_t bytes_of(uint32_t tag) const;
    // Reads section `tag`, which must be exactly `bytes` long, into `out` and checks its checksum.
    void read(uint32_t tag, void* out, uint64_t bytes);
    // The section as `count` values into `out` (a vector of any allocator): its length is checked against
    // count * sizeof(value) before `out` grows.
    template <class Vector>
    void read_into(uint32_t tag, uint64_t count, Vector* out) {
        using T = typename Vector::value_type;
        check_length(tag, count, sizeof(T));
        out->resize(static_cast<size_t>(count));
        read(tag, out->data(), count * sizeof(T));
    }
    template <class T>
    std::vector<T> read_array(uint32_t tag, uint64_t count) {
        std::vector<T> values;
        read_into(tag, count, &values);
        return values;
    }

    uint64_t content_hash() const;
    uint32_t version() const { return kind_version_; }
    const std::string& path() const { return path_; }
    [[noreturn]] void fail(const std::string& problem) const;

  private:
    struct Entry {
        uint32_t tag;
        uint64_t offset, bytes, checksum;
    };
    const Entry& entry(uint32_t tag) const;
    void check_length(uint32_t tag, uint64_t count, uint64_t element_bytes) const;

    std::string path_;
    int fd_ = -1;
    uint32_t kind_, kind_version_;
    std::vector<Entry> entries_;
};

// Fixed-width little-endian fields of a parameter section.
class FieldWriter {
  public:
    void u32(uint32_t v) { put(&v, sizeof v); }
    void i32(int32_t v) { put(&v, sizeof v); }
    void u64(uint64_t v) { put(&v, sizeof v); }
    void i64(int64_t v) { put(&v, sizeof v); }
    void f32(float v) { put(&v, sizeof v); }
    IndexSection section(uint32_t tag) const { return {tag, bytes_.data(), bytes_.size()}; }

  private:
    void put(const void* v, size_t n);
    std::vector<uint8_t> bytes_;
};

// Reads the fields back in the order they were written; a section shorter or longer than its fields is
// refused through the reader, naming the file and the section.
class FieldReader {
  public:
    FieldReader(IndexFileReader& file, uint32_t tag);
    uint32_t u32() { return get<uint32_t>(); }
    int32_t i32() { return get<int32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    int64_t i64() { return get<int64_t>(); }
    float f32() { return get<float>(); }
    void finish() const;  // every byte read

  private:
    template <class T>
    T get();
    IndexFileReader& file_;
    uint32_t tag_;
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

}  // namespace ostrel_search
