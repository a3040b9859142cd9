/*
 * Saves an index as one checksummed file and reads it back, refusing a file whose framing differs
 * in any byte from what the writer produces. Writing goes from layout_of, which fixes the offsets
 * and checksums, through a temporary file to a rename. Opening checks the header, the table and
 * the padding, but a section's own bytes are verified only when read fetches them. Both directions
 * share aligned, index_checksum and the field offsets, so a change to one side must be made on the
 * other. FieldWriter and FieldReader pack small parameter sections whose field order is the
 * contract between them.
 */
#include "index_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input_file.h"
#include "memory_plan.h"

namespace ostrel_search {
namespace {

constexpr char kMagic[8] = {'O', 'S', 'T', 'R', 'E', 'L', 'I', 'X'};
constexpr uint32_t kContainerVersion = 1;
constexpr uint64_t kHeaderBytes = 64;
constexpr uint64_t kEntryBytes = 32;
// The writer and the reader apply the same limit, so a file that was written can be opened, and
// the head the reader allocates is at most 64 + 32 * 64 = 2112 bytes.
constexpr uint32_t kMaxSections = 64;
constexpr uint64_t kAlign = 64;
constexpr size_t kChecksumField = 32;  // the header's checksum, hashed as zero

// The seeds and the multiplier are part of the file format: changing one changes the checksums,
// and files already saved would be refused as damaged.
constexpr uint64_t kLaneSeed[4] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
                                   0x27d4eb2f165667c5ull};
constexpr uint64_t kOddMultiplier = 0x9e3779b97f4a7c15ull;  // odd: multiplying by it is a bijection

// Rounds up to the next multiple of 64 and leaves multiples alone: 96 becomes 128, 128 stays 128.
uint64_t aligned(uint64_t offset) { return (offset + kAlign - 1) / kAlign * kAlign; }

// memcpy lets these helpers work at any address, aligned or not. Bytes are stored in the machine's
// own order, which matches the file on little-endian machines only.
void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t get_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t get_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Lane state of index_checksum, fed in pieces of any length (a section read in chunks).
class Checksum {
  public:
    // Words are mixed only when 32 bytes have gathered, so the result does not depend on how the
    // data was split into calls. 40 bytes cause one mix and leave 8 pending for finish. With zero
    // bytes, data is never dereferenced.
    void add(const void* data, uint64_t bytes) {
        const auto* p = static_cast<const uint8_t*>(data);
        total_ += bytes;
        while (bytes > 0) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes, sizeof pending_ - filled_));
            std::memcpy(pending_ + filled_, p, take);
            filled_ += take;
            p += take;
            bytes -= take;
            if (filled_ == sizeof pending_) mix_pending();
        }
    }
    // Pads and mixes the tail in place, so it ends the computation: nothing may be added after it.
    uint64_t finish() {
        if (filled_ > 0) {
            std::memset(pending_ + filled_, 0, sizeof pending_ - filled_);
            mix_pending();
        }
        // The length separates inputs that the zero padding makes equal: three bytes and the same
        // three followed by a zero fill identical blocks, but total_ is 3 in one case and 4 in the
        // other.
        uint64_t h = total_ * kOddMultiplier;
        for (uint64_t lane : lanes_) h = (h ^ lane) * kOddMultiplier ^ (h >> 29);
        return h ^ (h >> 32);
    }

  private:
    // Each lane: l = (l ^ w) * odd, a bijection of l for a fixed word w.
    void mix_pending() {
        for (int l = 0; l < 4; ++l) lanes_[l] = (lanes_[l] ^ get_u64(pending_ + 8 * l)) * kOddMultiplier;
        filled_ = 0;
    }
    uint64_t lanes_[4] = {kLaneSeed[0], kLaneSeed[1], kLaneSeed[2], kLaneSeed[3]};
    uint8_t pending_[32];
    size_t filled_ = 0;
    uint64_t total_ = 0;
};

// Reads errno, so it must run before another system call can overwrite the reason.
std::string system_reason() { return std::strerror(errno); }

// write may accept fewer bytes than asked, so the loop advances by what was taken. A 3 GiB section
// needs at least three calls because of the 1 GiB chunk limit. An interrupted call is repeated,
// and a return of 0 counts as a failure, since retrying it could loop forever.
void write_all(int fd, const void* data, uint64_t bytes, const std::string& path) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(bytes, 1u << 30));
        const ssize_t n = ::write(fd, p, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw InputError(path + ": cannot write: " + (n < 0 ? system_reason() : "no progress"));
        p += n;
        bytes -= static_cast<uint64_t>(n);
    }
}

// Reads exactly `bytes` bytes from an absolute offset. pread leaves the descriptor's position
// alone, so sections can be read in any order. Reaching the end of the file is an error here,
// because the constructor has already compared the ranges with the file's size.
void read_all(int fd, void* data, uint64_t bytes, uint64_t offset, const IndexFileReader& file) {
    auto* p = static_cast<uint8_t*>(data);
    while (bytes > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(bytes, 1u << 30));
        const ssize_t n = ::pread(fd, p, chunk, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) file.fail("cannot read: " + system_reason());
        if (n == 0) file.fail("ends early (the file changed while it was read)");
        p += n;
        offset += static_cast<uint64_t>(n);
        bytes -= static_cast<uint64_t>(n);
    }
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/"; the root is a case of its own because cutting
// at the slash would leave an empty name.
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

struct Layout {
    std::vector<uint8_t> head;  // header and section table
    std::vector<uint64_t> offsets;
    uint64_t file_bytes = 0;
};

Layout layout_of(uint32_t kind, uint32_t kind_version, const std::vector<IndexSection>& sections,
                 const std::string& path) {
    if (sections.size() > kMaxSections) throw InputError(path + ": more than 64 sections");
    Layout out;
    // Zero-filled, and the reader relies on it: bytes 4 to 7 of each table entry and the reserved
    // header bytes are not set below and must be zero.
    out.head.assign(kHeaderBytes + kEntryBytes * sections.size(), 0);
    uint64_t offset = aligned(out.head.size());
    for (size_t i = 0; i < sections.size(); ++i) {
        out.offsets.push_back(offset);
        uint8_t* e = out.head.data() + kHeaderBytes + kEntryBytes * i;
        put_u32(e, sections[i].tag);
        put_u64(e + 8, offset);
        put_u64(e + 16, sections[i].bytes);
        put_u64(e + 24, index_checksum(sections[i].data, sections[i].bytes));
        // The next section starts on the boundary after this one. With two sections the head is
        // 128 bytes, so the first starts at 128; if it holds 100 bytes it ends at 228 and the
        // second starts at 256. An empty section shares its offset with the one after it.
        offset = aligned(offset + sections[i].bytes);
    }
    // No padding follows the last section, so the file ends at its last byte. Without sections the
    // file is the 64-byte header alone.
    out.file_bytes = sections.empty() ? out.head.size() : out.offsets.back() + sections.back().bytes;
    std::memcpy(out.head.data(), kMagic, sizeof kMagic);
    put_u32(out.head.data() + 8, kContainerVersion);
    put_u32(out.head.data() + 12, kind);
    put_u32(out.head.data() + 16, kind_version);
    put_u32(out.head.data() + 20, static_cast<uint32_t>(sections.size()));
    put_u64(out.head.data() + 24, out.file_bytes);
    // Must be the last field set: the checksum covers all the others, and its own field is still
    // zero while it is computed. The reader restores that zero before it compares.
    put_u64(out.head.data() + kChecksumField, index_checksum(out.head.data(), out.head.size()));
    return out;
}

struct SectionSummary {
    uint32_t tag;
    uint64_t bytes, checksum;
};

// The content hash: kind and kind version, then each section's tag, length and checksum in order, all
// as fixed-width fields; `summary` gives a section's three (from memory or from a file's table).
template <class Section, class Summary>
uint64_t content_hash_of(uint32_t kind, uint32_t kind_version, const std::vector<Section>& sections,
                         Summary summary) {
    // Packed fields have no struct padding, so equal content gives equal bytes: 8 for the two
    // kinds and 20 per section, 48 for two sections.
    FieldWriter fields;
    fields.u32(kind);
    fields.u32(kind_version);
    for (const Section& section : sections) {
        const SectionSummary s = summary(section);
        fields.u32(s.tag);
        fields.u64(s.bytes);
        fields.u64(s.checksum);
    }
    // The tag 0 is a placeholder and does not enter the hash. The section points into `fields`,
    // which must outlive it.
    const IndexSection all = fields.section(0);
    return index_checksum(all.data, all.bytes);
}

}  // namespace

std::string section_name(uint32_t tag) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        // The lowest byte is the first letter: 0x4d524150 reads "PARM". One byte outside 0x21 to
        // 0x7e, a space included, turns the whole name into hex, so tag 0 gives 0x00000000.
        const char c = static_cast<char>(tag >> (8 * i) & 0xff);
        if (c < 0x21 || c > 0x7e) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", tag);
            return hex;
        }
        name += c;
    }
    return name;
}

uint64_t index_checksum(const void* data, uint64_t bytes) {
    Checksum sum;
    sum.add(data, bytes);
    return sum.finish();
}

uint64_t index_content_hash(uint32_t kind, uint32_t kind_version, const std::vector<IndexSection>& sections) {
    return content_hash_of(kind, kind_version, sections, [](const IndexSection& s) {
        return SectionSummary{s.tag, s.bytes, index_checksum(s.data, s.bytes)};
    });
}

void check_index_target(const std::string& path) {
    // The rename would replace whatever has the name: a device, a FIFO or a link is refused, not replaced.
    struct stat existing;
    // lstat looks at a link itself, not at its target. When it fails, usually because nothing has
    // that name yet, the folder check below decides.
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        throw InputError(path + ": exists and is not a regular file; an index is written only to a new or regular file");
    const std::string dir = directory_of(path);
    // Creating an entry in a folder takes both write and search permission.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw InputError(path + ": cannot create a file in " + dir + ": " + system_reason());
}

void write_index_file(const std::string& path, uint32_t kind, uint32_t kind_version,
                      const std::vector<IndexSection>& sections) {
    check_index_target(path);
    // Computed before a file is created, so too many sections are refused without leaving anything
    // on disk. This pass checksums all section data.
    const Layout layout = layout_of(kind, kind_version, sections, path);
    // Beside the target, because rename cannot move a file across file systems. The process id
    // keeps two processes that save to the same path from sharing a temporary file.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw InputError(path + ": cannot create " + temporary + ": " + system_reason());
    try {
        write_all(fd, layout.head.data(), layout.head.size(), path);
        static const uint8_t kZeros[kAlign] = {};
        uint64_t at = layout.head.size();
        for (size_t i = 0; i < sections.size(); ++i) {
            // Fills the gap up to the section's offset. Offsets are rounded up from the previous
            // end, so the gap is at most 63 bytes and kZeros is long enough.
            write_all(fd, kZeros, layout.offsets[i] - at, path);
            write_all(fd, sections[i].data, sections[i].bytes, path);
            at = layout.offsets[i] + sections[i].bytes;
        }
        // Must precede the rename: otherwise a crash could leave the new name on a file whose data
        // never reached the disk.
        if (::fsync(fd) != 0) throw InputError(path + ": cannot flush to disk: " + system_reason());
        const int closed = ::close(fd);
        if (closed != 0) {
            ::unlink(temporary.c_str());
            throw InputError(path + ": cannot close: " + system_reason());
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may change errno.
        const std::string reason = system_reason();
        ::unlink(temporary.c_str());
        throw InputError(path + ": cannot rename " + temporary + " to it: " + reason);
    }
    // The rename itself is durable once the directory is flushed; a failure here loses no data.
    const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void IndexFileReader::fail(const std::string& problem) const { throw InputError(path_ + ": " + problem); }

IndexFileReader::IndexFileReader(const std::string& path, uint32_t kind, uint32_t kind_version, const char* what)
    : IndexFileReader(path, kind, kind_version, kind_version, what) {}

IndexFileReader::IndexFileReader(const std::string& path, uint32_t kind, uint32_t oldest_version,
                                 uint32_t kind_version, const char* what)
    : path_(path), kind_(kind), kind_version_(kind_version) {
    InputFile input(path, InputKind::regular);  // opened without blocking: a FIFO, device or directory is refused
    const uint64_t size = input.size();
    // The reader takes over the descriptor here and closes it in its destructor, or in the handler
    // below when a check fails.
    fd_ = input.release();
    const std::string not_index = std::string("not ") + what;
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    try {
        if (size > available_memory())
            fail("is " + format_bytes(size) + ", more than the " + format_bytes(available_memory()) +
                 " this process may allocate");
        uint8_t header[kHeaderBytes];
        if (size < kHeaderBytes) fail(not_index + " (" + std::to_string(size) + " bytes, shorter than a header)");
        read_all(fd_, header, kHeaderBytes, 0, *this);
        if (std::memcmp(header, kMagic, sizeof kMagic) != 0) fail(not_index + " (no OSTRELIX header)");
        const uint32_t container = get_u32(header + 8);
        // Tested before the checksum, because the place and extent of the other fields depend on
        // the container format.
        if (container != kContainerVersion)
            fail("index file format " + std::to_string(container) + ", this build reads format " +
                 std::to_string(kContainerVersion));
        const uint32_t file_kind = get_u32(header + 12);
        if (file_kind != kind) fail(not_index + " (index kind " + std::to_string(file_kind) + ")");
        const uint32_t file_version = get_u32(header + 16);
        const uint32_t count = get_u32(header + 20);
        const uint64_t file_bytes = get_u64(header + 24);
        // Bounds the allocation below while the count is still unverified.
        if (count > kMaxSections) fail("damaged header (" + std::to_string(count) + " sections)");
        std::vector<uint8_t> head(kHeaderBytes + kEntryBytes * count);
        if (size < head.size()) fail("truncated (" + std::to_string(size) + " bytes, the header needs more)");
        std::memcpy(head.data(), header, kHeaderBytes);
        read_all(fd_, head.data() + kHeaderBytes, head.size() - kHeaderBytes, kHeaderBytes, *this);
        const uint64_t stored = get_u64(head.data() + kChecksumField);
        put_u64(head.data() + kChecksumField, 0);
        if (index_checksum(head.data(), head.size()) != stored) fail("damaged header (checksum mismatch)");
        // Comes after the checksum, so a damaged version field is reported as damage and not as an
        // unsupported version.
        if (file_version < oldest_version || file_version > kind_version)
            fail("index version " + std::to_string(file_version) + ", this build reads version" +
                 (oldest_version == kind_version
                      ? " " + std::to_string(kind_version)
                      : "s " + std::to_string(oldest_version) + " to " + std::to_string(kind_version)));
        // From here version() and content_hash() use the file's own version, which may be older
        // than the newest one accepted.
        kind_version_ = file_version;
        if (size != file_bytes)
            fail((size < file_bytes ? "truncated: " : "has trailing bytes: ") + std::to_string(size) +
                 " bytes, the header says " + std::to_string(file_bytes));
        // Every byte of the file is accounted for: the reserved header bytes and the padding are zero,
        // and each section sits where the writer puts it (the next 64-byte boundary).
        if (std::any_of(header + 40, header + kHeaderBytes, [](uint8_t b) { return b != 0; }))
            fail("damaged header (reserved bytes are not zero)");
        uint64_t end = head.size();
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = head.data() + kHeaderBytes + kEntryBytes * i;
            Entry entry{get_u32(e), get_u64(e + 8), get_u64(e + 16), get_u64(e + 24)};
            // The order matters: once the offset is known to be at most size, size - entry.offset
            // cannot wrap, and comparing the length with that difference avoids the overflow of
            // offset + bytes.
            if (get_u32(e + 4) != 0 || entry.offset != aligned(end) || entry.offset > size ||
                entry.bytes > size - entry.offset)
                fail("damaged section table (section " + section_name(entry.tag) + ")");
            // has searches the entries accepted so far, so this must run before push_back, or each
            // section would find itself.
            if (has(entry.tag)) fail("damaged section table (section " + section_name(entry.tag) + " twice)");
            uint8_t padding[kAlign];
            // The offset equals aligned(end), so the gap is 0 to 63 bytes and fits the buffer.
            read_all(fd_, padding, entry.offset - end, end, *this);
            if (std::any_of(padding, padding + (entry.offset - end), [](uint8_t b) { return b != 0; }))
                fail("damaged padding before section " + section_name(entry.tag));
            entries_.push_back(entry);
            end = entry.offset + entry.bytes;
        }
        if (end != size) fail("damaged section table (the sections end at byte " + std::to_string(end) + ")");
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

IndexFileReader::~IndexFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool IndexFileReader::has(uint32_t tag) const {
    return std::any_of(entries_.begin(), entries_.end(), [tag](const Entry& e) { return e.tag == tag; });
}

const IndexFileReader::Entry& IndexFileReader::entry(uint32_t tag) const {
    for (const Entry& e : entries_)
        if (e.tag == tag) return e;
    // fail never returns, so no return statement is needed for an unknown tag.
    fail("has no section " + section_name(tag));
}

uint64_t IndexFileReader::bytes_of(uint32_t tag) const { return entry(tag).bytes; }

void IndexFileReader::check_length(uint32_t tag, uint64_t count, uint64_t element_bytes) const {
    const uint64_t have = entry(tag).bytes;
    // The division comes first because the product can wrap: 2^61 values of 8 bytes would give 0
    // and match an empty section. element_bytes must not be 0.
    if (count > std::numeric_limits<uint64_t>::max() / element_bytes || count * element_bytes != have)
        fail("section " + section_name(tag) + " has " + std::to_string(have) + " bytes, its parameters need " +
             (count > std::numeric_limits<uint64_t>::max() / element_bytes
                  ? std::string("more than 2^64")
                  : std::to_string(count * element_bytes)));
}

void IndexFileReader::read(uint32_t tag, void* out, uint64_t bytes) {
    check_length(tag, bytes, 1);
    const Entry& e = entry(tag);
    read_all(fd_, out, bytes, e.offset, *this);
    // The bytes are already in `out` when this is checked, so after an exception the caller must
    // discard them.
    if (index_checksum(out, bytes) != e.checksum) fail("section " + section_name(tag) + " is damaged (checksum mismatch)");
}

uint64_t IndexFileReader::content_hash() const {
    // Uses the checksums of the table and reads no section data, so it is cheap, but damage inside
    // a section shows only in read.
    return content_hash_of(kind_, kind_version_, entries_,
                           [](const Entry& e) { return SectionSummary{e.tag, e.bytes, e.checksum}; });
}

// Appending may move the buffer, so a section() taken earlier no longer points to valid bytes.
// Take it after the last field.
void FieldWriter::put(const void* v, size_t n) {
    const auto* p = static_cast<const uint8_t*>(v);
    bytes_.insert(bytes_.end(), p, p + n);
}

FieldReader::FieldReader(IndexFileReader& file, uint32_t tag) : file_(file), tag_(tag) {
    const uint64_t n = file.bytes_of(tag);
    // Parameter sections are small; the cap refuses an oversized one before memory is allocated
    // for it.
    if (n > 4096) file.fail("section " + section_name(tag) + " has " + std::to_string(n) + " bytes, more than its fields");
    bytes_ = file.read_array<uint8_t>(tag, n);
}

template <class T>
T FieldReader::get() {
    // at_ moves only after this test and so never passes the size, which keeps the subtraction
    // from wrapping. In a 6-byte section the first u32 leaves 2 bytes and a second one is refused.
    if (bytes_.size() - at_ < sizeof(T)) file_.fail("section " + section_name(tag_) + " is shorter than its fields");
    T v;
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
}
// get is defined in this source file while the header's inline readers call it from others, so
// each type they use needs its instantiation here.
template uint32_t FieldReader::get<uint32_t>();
template int32_t FieldReader::get<int32_t>();
template uint64_t FieldReader::get<uint64_t>();
template int64_t FieldReader::get<int64_t>();
template float FieldReader::get<float>();

// Extra bytes are noticed only here, so the caller has to call it after the last field.
void FieldReader::finish() const {
    if (at_ != bytes_.size()) file_.fail("section " + section_name(tag_) + " is longer than its fields");
}

}  // namespace ostrel_search
