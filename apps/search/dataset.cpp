/*
 * Loads vector and neighbour-id files into flat row-major arrays, checks that loaded sets fit
 * together, and generates synthetic sets from a seed. A load reads the whole file into memory,
 * lets check_framing walk the record headers, and then has copy_records strip them while a
 * caller-supplied check sees the values. copy_records does no bounds checks of its own, so the
 * framing must be verified first. Problems leave as an InputError that starts with the file's
 * path, so a caller never receives a partly filled result. The consistency checks at the end work
 * on sets that are already loaded and change nothing.
 */
#include "dataset.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

namespace ostrel_search {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
    throw InputError(path + ": " + problem);
}

std::vector<unsigned char> read_whole_file(const std::string& path) {
    // The deleter closes the file on every way out, including the throws below; unique_ptr does
    // not call it for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) fail(path, std::string("cannot open: ") + std::strerror(errno));
    std::vector<unsigned char> bytes;
    unsigned char chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at the end of the file and after an error, so the loop alone cannot
    // tell them apart; without this test a failed read would pass for a shorter file.
    if (std::ferror(file.get())) fail(path, std::string("read error: ") + std::strerror(errno));
    return bytes;
}

// The bytes are copied instead of read through a cast pointer, since p points into a byte buffer.
// The caller must make sure that four bytes are there.
int32_t load_i32(const unsigned char* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);  // x86-64 is little-endian, as the files are
    return v;
}

// Splits the file into records of (int32 width, width 4-byte values) and checks their framing;
// returns the width and the record count. `what` names the file's values in messages.
struct Framing {
    int32_t width;
    size_t records;
};
// Record 0 sets the width for the whole file, and with it the record size. Width 3 gives 4 + 4 * 3
// = 16 bytes per record, so a file of 40 bytes holds 2 records and a tail of 8 bytes, which is
// refused as truncated record 2. On return every header equals the width and no bytes are left
// over.
Framing check_framing(const std::vector<unsigned char>& bytes, const std::string& path, const char* what) {
    if (bytes.empty()) fail(path, "empty file");
    if (bytes.size() < 4) fail(path, "truncated record 0: " + std::to_string(bytes.size()) + " bytes, no full header");
    const int32_t width = load_i32(bytes.data());
    // Must come before the cast to size_t below, which would turn a negative width into a huge
    // record size.
    if (width <= 0) fail(path, "record 0 has " + std::string(what) + " count " + std::to_string(width) + " (must be > 0)");
    if (width > kMaxFileDimension)
        fail(path, "record 0 has " + std::string(what) + " count " + std::to_string(width) + " (more than " +
                       std::to_string(kMaxFileDimension) + "; not this format?)");
    const size_t record_bytes = 4 + 4 * static_cast<size_t>(width);
    const size_t records = bytes.size() / record_bytes;
    // Any r below records has its full header inside the buffer. For a file shorter than one
    // record the loop does not run and the tail check reports record 0.
    for (size_t r = 0; r < records; ++r) {
        const int32_t w = load_i32(bytes.data() + r * record_bytes);
        if (w != width)
            fail(path, "record " + std::to_string(r) + " has " + what + " count " + std::to_string(w) +
                           ", record 0 has " + std::to_string(width) + " (inconsistent dimensions)");
    }
    if (bytes.size() % record_bytes != 0) {
        const size_t tail = bytes.size() - records * record_bytes;
        // If the leftover bytes include a header with another width, the dimensions disagree and
        // the file was not simply cut off, so that is reported instead of a truncation.
        if (tail >= 4 && load_i32(bytes.data() + records * record_bytes) != width)
            fail(path, "record " + std::to_string(records) + " has " + what + " count " +
                           std::to_string(load_i32(bytes.data() + records * record_bytes)) + ", record 0 has " +
                           std::to_string(width) + " (inconsistent dimensions)");
        fail(path, "truncated record " + std::to_string(records) + ": " + std::to_string(tail) + " of " +
                       std::to_string(record_bytes) + " bytes");
    }
    // Both readers narrow the count to int32_t, which is lossless only up to this limit.
    if (records > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        fail(path, std::to_string(records) + " records (at most 2^31 - 1 supported)");
    return {width, records};
}

// The payloads of all records (each a 4-byte width, then `width` 4-byte values), back to back;
// check(record, element, value) sees every value once.
template <class T, class Check>
std::vector<T> copy_records(const std::vector<unsigned char>& bytes, const Framing& framing, Check check) {
    const size_t width = static_cast<size_t>(framing.width);
    std::vector<T> out(framing.records * width);
    for (size_t r = 0; r < framing.records; ++r) {
        T* row = out.data() + r * width;
        // T must be 4 bytes wide. With width 3, record 2 starts at byte 32, its payload at byte
        // 36, and its 12 bytes land at out[6].
        std::memcpy(row, bytes.data() + r * (4 + 4 * width) + 4, 4 * width);
        for (int32_t k = 0; k < framing.width; ++k) check(r, k, row[k]);
    }
    return out;
}

}  // namespace

Matrix read_fvecs(const std::string& path) {
    const std::vector<unsigned char> bytes = read_whole_file(path);
    const Framing framing = check_framing(bytes, path, "dimension");
    Matrix m;
    m.rows = static_cast<int32_t>(framing.records);
    m.dim = framing.width;
    // The first NaN or infinity in file order ends the load, so finite input can be relied on
    // later; scores computed from it can still overflow.
    m.data = copy_records<float>(bytes, framing, [&](size_t r, int32_t k, float x) {
        if (!std::isfinite(x))
            fail(path, "record " + std::to_string(r) + " element " + std::to_string(k) + " is not finite");
    });
    return m;
}

Neighbours read_ivecs(const std::string& path) {
    const std::vector<unsigned char> bytes = read_whole_file(path);
    const Framing framing = check_framing(bytes, path, "id");
    Neighbours n;
    n.rows = static_cast<int32_t>(framing.records);
    n.k = framing.width;
    // Only the lower bound can be tested here, because the number of base vectors is not known
    // yet; check_truth tests the upper one.
    n.ids = copy_records<int32_t>(bytes, framing, [&](size_t r, int32_t, int32_t id) {
        if (id < 0) fail(path, "record " + std::to_string(r) + " holds the negative id " + std::to_string(id));
    });
    return n;
}

// Scoring reads base.dim floats from the query pointer as well, so a shorter query would be read
// past its end.
void check_consistent(const Matrix& base, const std::string& base_path, const Matrix& queries,
                      const std::string& query_path) {
    if (queries.dim != base.dim)
        throw InputError(query_path + ": query dimension " + std::to_string(queries.dim) + " differs from " +
                         base_path + "'s base dimension " + std::to_string(base.dim));
}

// Rows longer than k_needed are accepted, since recall_at looks at just the first k ids of a row.
void check_truth(const Neighbours& truth, const std::string& truth_path, int32_t query_count, int32_t base_count,
                 int32_t k_needed) {
    if (truth.rows != query_count)
        fail(truth_path, std::to_string(truth.rows) + " rows for " + std::to_string(query_count) + " queries");
    if (truth.k < k_needed)
        fail(truth_path, std::to_string(truth.k) + " ids per row, recall@" + std::to_string(k_needed) +
                             " needs at least " + std::to_string(k_needed));
    // Covers all ids, also those beyond k_needed. The flat index gives the row: with 10 ids per
    // row, index 25 is in record 2. Negative ids are left to the readers, which refuse them.
    for (size_t i = 0; i < truth.ids.size(); ++i)
        if (truth.ids[i] >= base_count)
            fail(truth_path, "record " + std::to_string(i / static_cast<size_t>(truth.k)) + " names base vector " +
                                 std::to_string(truth.ids[i]) + " of only " + std::to_string(base_count));
}

GeneratedSet generate_mixture(int32_t base_count, int32_t query_count, int32_t dim, uint64_t seed) {
    // Like real embeddings, the vectors have a low intrinsic dimension: a point is drawn from a Gaussian
    // mixture in a latent space of kLatent dimensions, mapped into `dim` dimensions by one fixed random
    // linear map, plus a little isotropic noise. Queries come from the same mixture.
    constexpr int32_t kClusters = 64;
    constexpr size_t kLatent = 24;
    constexpr float kNoise = 0.05f;
    // One generator feeds all draws in a fixed order, so adding or moving a draw changes
    // everything after it. The standard leaves the distributions' algorithms open, so a seed
    // repeats its data only with the same standard library.
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> spread(0.3f, 0.7f);
    const size_t d = static_cast<size_t>(dim);
    std::vector<float> map(d * kLatent);
    // Weights of variance 1/24 keep a sum over 24 latent coordinates at about the variance of one
    // coordinate, instead of 24 times that.
    const float map_scale = 1.0f / std::sqrt(static_cast<float>(kLatent));
    for (float& w : map) w = map_scale * normal(rng);
    std::vector<float> centres(static_cast<size_t>(kClusters) * kLatent);
    std::vector<float> scales(kClusters);
    for (float& c : centres) c = normal(rng);
    for (float& s : scales) s = spread(rng);
    std::uniform_int_distribution<int32_t> pick(0, kClusters - 1);
    // Captures the map, centres and scales by reference, so both sets come from the same mixture.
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
                // The noise is drawn per output coordinate, after the map, so points do not lie
                // exactly in the map's latent subspace when dim is larger than kLatent.
                m.data[i * d + k] = static_cast<float>(x) + kNoise * normal(rng);
            }
        }
    };
    GeneratedSet set;
    // The base is drawn first from the shared generator, so a different base_count also changes
    // the queries for the same seed.
    fill(set.base, base_count);
    fill(set.queries, query_count);
    return set;
}

}  // namespace ostrel_search
