/*
 * Loads length-prefixed record files into flat row-major arrays, cross-checks the loaded sets, and
 * can generate a synthetic set instead. Both readers share one template that validates headers and
 * sizes and hands each value to a format-specific check. A problem found on the way is thrown as
 * an InputError that starts with a file path, so a caller gets either a complete result or none.
 * Reading takes the descriptor out of the InputFile, so one InputFile serves one read;
 * record_shape leaves the file position alone and therefore has to come before that read, not
 * after it.
 */
#include "dataset.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include <unistd.h>

#include "memory_plan.h"

namespace ostrel_search {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
    throw InputError(path + ": " + problem);
}

int32_t load_i32(const unsigned char* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);  // x86-64 is little-endian, as the files are
    return v;
}

// `why` is appended as is and brings its own leading space or comma, as in "record 3 has dimension
// count 64, record 0 has 128 (inconsistent dimensions)".
std::string count_problem(const char* what, int32_t r, int32_t width, const char* why) {
    return "record " + std::to_string(r) + " has " + what + " count " + std::to_string(width) + why;
}

// Room for `values` more elements of `out` (allocated, or only reserved), or an error naming the file
// and the bytes needed.
template <class Values>
void make_room(Values& out, size_t values, const std::string& path, const std::string& reading,
               bool reserve_only) {
    // Counts the elements already held as well as the new ones, in 64 bits: 128000 floats on top
    // of an empty vector need 512000 bytes.
    const uint64_t need = (static_cast<uint64_t>(out.size()) + values) * sizeof(typename Values::value_type);
    const uint64_t have = available_memory();
    const std::string bytes = format_bytes(need) + " (" + std::to_string(need) + " bytes)";
    if (need > have)
        fail(path, "reading " + reading + " needs " + bytes + ", more than the " + format_bytes(have) +
                       " this process may allocate");
    try {
        // Reserving leaves size() unchanged, which the reader relies on: it takes size() as the
        // offset where the next record's values go.
        if (reserve_only) out.reserve(out.size() + values);
        else out.resize(out.size() + values);
    } catch (const std::bad_alloc&) {
        fail(path, "cannot allocate " + bytes + " for reading " + reading);
    }
}

// Reads records of (int32 width, width 4-byte values) one at a time, so that a stream or a file of
// another format stops at its first bad header; a regular file's whole size is checked against the
// memory available before its values are read. check(record, element, value) sees every value once;
// `what` names the file's values in messages.
template <class Values, class Check>
Values read_records(InputFile& input, const char* what, int32_t* width_out, int32_t* records_out,
                            Check check) {
    const std::string& path = input.path();
    // If fdopen fails the pointer is null and `input` still owns the descriptor; release() must
    // come only after the success check, or the descriptor would leak or be closed twice.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(input.fd(), "rb"), &std::fclose);
    if (!file) fail(path, std::string("cannot read: ") + std::strerror(errno));
    input.release();  // the stream owns the descriptor now
    const bool regular = input.regular();
    auto read_error = [&] { fail(path, std::string("read error: ") + std::strerror(errno)); };
    Values out;
    int32_t width = 0;
    size_t record_bytes = 0;
    for (int32_t r = 0;; ++r) {
        unsigned char header[4];
        const size_t got = std::fread(header, 1, sizeof header, file.get());
        if (got < sizeof header && std::ferror(file.get())) read_error();
        // End of data exactly between two records is the normal end of the loop; one to three
        // header bytes are a truncated record instead.
        if (got == 0) {
            if (r == 0) fail(path, "empty file");
            break;
        }
        if (got < sizeof header)
            fail(path, "truncated record " + std::to_string(r) + ": " + std::to_string(got) +
                           (r == 0 ? " bytes, no full header" : " of " + std::to_string(record_bytes) + " bytes"));
        const int32_t w = load_i32(header);
        if (r == 0) {
            if (w <= 0) fail(path, count_problem(what, 0, w, " (must be > 0)"));
            if (w > kMaxFileDimension)
                fail(path, count_problem(what, 0, w, (" (more than " + std::to_string(kMaxFileDimension) +
                                                      "; not this format?)").c_str()));
            width = w;
            // At most 4 + 4 * 65536 = 262148, because the width was bounded just above.
            record_bytes = 4 + 4 * static_cast<size_t>(width);
            if (regular) {
                // Integer division drops a partial last record: 5200 bytes at width 128 (516 per
                // record) reserve 10 records, and the loop later reports the remaining 40 bytes as
                // truncated.
                const size_t records = static_cast<size_t>(input.size()) / record_bytes;
                make_room(out, records * static_cast<size_t>(width), path, std::to_string(records) + " records", true);
            }
        } else if (w != width) {
            fail(path, count_problem(what, r, w, (", record 0 has " + std::to_string(width) +
                                                  " (inconsistent dimensions)").c_str()));
        }
        // Here r records are already stored, so accepting one more would overflow the int32 count
        // r + 1.
        if (r == std::numeric_limits<int32_t>::max()) fail(path, "more than 2^31 - 1 records");
        const size_t first = out.size();
        make_room(out, static_cast<size_t>(width), path, "record " + std::to_string(r), false);
        // An item size of 1 makes fread return bytes, which gives the exact count for the
        // truncation message. The values land in place without conversion, so the element type
        // must be 4 bytes wide and in the file's byte order.
        const size_t payload = std::fread(out.data() + first, 1, 4 * static_cast<size_t>(width), file.get());
        if (payload < 4 * static_cast<size_t>(width)) {
            if (std::ferror(file.get())) read_error();
            fail(path, "truncated record " + std::to_string(r) + ": " + std::to_string(4 + payload) + " of " +
                           std::to_string(record_bytes) + " bytes");
        }
        for (int32_t k = 0; k < width; ++k) check(r, k, out[first + static_cast<size_t>(k)]);
        *records_out = r + 1;
    }
    *width_out = width;
    return out;
}

}  // namespace

RecordShape record_shape(const InputFile& file) {
    unsigned char header[4];
    // pread at offset 0 does not move the file position, so a later read still starts at the first
    // header.
    if (!file.regular() || ::pread(file.fd(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return {};
    const int32_t width = load_i32(header);
    // Must precede the division: a width of -1 would make the divisor 4 + 4 * width wrap to 0.
    if (width <= 0 || width > kMaxFileDimension) return {};
    return {width, static_cast<int64_t>(file.size() / (4 + 4 * static_cast<uint64_t>(width)))};
}

Matrix read_fvecs(const std::string& path) {
    InputFile file(path, InputKind::regular_or_device);
    return read_fvecs(file);
}

Neighbours read_ivecs(const std::string& path) {
    InputFile file(path, InputKind::regular_or_device);
    return read_ivecs(file);
}

Matrix read_fvecs(InputFile& file) {
    const std::string& path = file.path();
    Matrix m;
    // The template fills dim and rows through the pointers and returns the values; the lambda only
    // has to reject NaN and infinities.
    m.data = read_records<FloatVector>(file, "dimension", &m.dim, &m.rows, [&](int32_t r, int32_t k, float x) {
        if (!std::isfinite(x))
            fail(path, "record " + std::to_string(r) + " element " + std::to_string(k) + " is not finite");
    });
    return m;
}

Neighbours read_ivecs(InputFile& file) {
    const std::string& path = file.path();
    Neighbours n;
    n.ids = read_records<std::vector<int32_t>>(file, "id", &n.k, &n.rows, [&](int32_t r, int32_t, int32_t id) {
        if (id < 0) fail(path, "record " + std::to_string(r) + " holds the negative id " + std::to_string(id));
    });
    return n;
}

void check_consistent(const Matrix& base, const std::string& base_path, const Matrix& queries,
                      const std::string& query_path) {
    if (queries.dim != base.dim)
        throw InputError(query_path + ": query dimension " + std::to_string(queries.dim) + " differs from " +
                         base_path + "'s base dimension " + std::to_string(base.dim));
}

// Checks only the upper bound of ids, since read_ivecs has already refused negative ones. Every id
// in a row is checked, including those past k_needed.
void check_truth(const Neighbours& truth, const std::string& truth_path, int32_t query_count, int32_t base_count,
                 int32_t k_needed) {
    if (truth.rows != query_count)
        fail(truth_path, std::to_string(truth.rows) + " rows for " + std::to_string(query_count) + " queries");
    if (truth.k < k_needed)
        fail(truth_path, std::to_string(truth.k) + " ids per row, recall@" + std::to_string(k_needed) +
                             " needs at least " + std::to_string(k_needed));
    // The flat index divided by the row width gives the record: index 205 at 100 ids per row is
    // record 2.
    for (size_t i = 0; i < truth.ids.size(); ++i)
        if (truth.ids[i] >= base_count)
            fail(truth_path, "record " + std::to_string(i / static_cast<size_t>(truth.k)) + " names base vector " +
                                 std::to_string(truth.ids[i]) + " of only " + std::to_string(base_count));
}

// One generator feeds every draw, so the order of map, centres, scales, base and queries is part
// of the result: reordering them, or adding a draw, changes the set for a given seed.
GeneratedSet generate_mixture(int32_t base_count, int32_t query_count, int32_t dim, uint64_t seed) {
    // Like real embeddings, the vectors have a low intrinsic dimension: a point is drawn from a Gaussian
    // mixture in a latent space of kLatent dimensions, mapped into `dim` dimensions by one fixed random
    // linear map, plus a little isotropic noise. Queries come from the same mixture.
    constexpr int32_t kClusters = 64;
    constexpr size_t kLatent = 24;
    constexpr float kNoise = 0.05f;
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> spread(0.3f, 0.7f);
    const size_t d = static_cast<size_t>(dim);
    std::vector<float> map(d * kLatent);
    // Each output coordinate sums kLatent products, so weights of variance 1/24 keep its spread
    // close to that of the latent coordinates, whatever `dim` is.
    const float map_scale = 1.0f / std::sqrt(static_cast<float>(kLatent));
    for (float& w : map) w = map_scale * normal(rng);
    std::vector<float> centres(static_cast<size_t>(kClusters) * kLatent);
    std::vector<float> scales(kClusters);
    for (float& c : centres) c = normal(rng);
    // One radius per cluster, shared by all its latent dimensions.
    for (float& s : scales) s = spread(rng);
    std::uniform_int_distribution<int32_t> pick(0, kClusters - 1);
    // Each row draws its cluster, then its latent point, then one noise value per output
    // dimension.
    auto fill = [&](Matrix& m, int32_t rows) {
        m.rows = rows;
        m.dim = dim;
        m.data.resize(static_cast<size_t>(rows) * d);
        float latent[kLatent];
        for (size_t i = 0; i < static_cast<size_t>(rows); ++i) {
            const size_t c = static_cast<size_t>(pick(rng));
            for (size_t l = 0; l < kLatent; ++l) latent[l] = centres[c * kLatent + l] + scales[c] * normal(rng);
            for (size_t k = 0; k < d; ++k) {
                double x = 0.0;
                for (size_t l = 0; l < kLatent; ++l) x += static_cast<double>(map[k * kLatent + l]) * latent[l];
                m.data[i * d + k] = static_cast<float>(x) + kNoise * normal(rng);
            }
        }
    };
    GeneratedSet set;
    // Base rows come first from the shared generator, so a different base_count also changes the
    // queries, while a different query_count leaves the base as it was.
    fill(set.base, base_count);
    fill(set.queries, query_count);
    return set;
}

}  // namespace ostrel_search
