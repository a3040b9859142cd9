// Differential fuzzing of the ext library on the path in use (fuzz/run.sh runs this target once per
// OSTREL_SIMD_EXT_PATH value) against the core library on an AVX-512 CPU, else the exact-order models.
// Each input picks a family (dense kernel or dispatcher, partial-sum builder, code assembly, bulk
// scorer) and its arguments within the documented preconditions, in exact-size heap buffers (a read
// outside is an AddressSanitizer report). Every result bit must match, NaN equals NaN (where two NaN
// payloads meet, the compiled operand order decides which survives, in the core too).
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ext/backends/rcp14.h"
#include "fuzz_input.h"
#include "ostrel_simd.h"
#include "ostrel_simd_ext.h"
#include "reference/bulk_families.h"
#include "reference/dense_families.h"
#include "reference/pq_families.h"

namespace {

// Chooses where expected values come from. The builder, assembly and bulk checks ask it every
// time, while fuzz_dense lets it matter only for the 512-bit kernel, because its narrower core
// kernels are called on any CPU.
bool core_runs() { return ostrel_test::cpu_has_avx512(); }

// Compares one float and stays silent on a match. On a mismatch it first prints the ext path and
// which side gave the expected value, since the same input can be judged by the core on one CPU
// and by the model on another.
void expect(const char* what, bool from_core, float want, float got) {
    if (!ostrel_test::same_bits_or_nan(want, got)) {
        std::fprintf(stderr, "ext path %s against the %s\n", ostrel_ext_path_name(), from_core ? "core" : "model");
        ostrel_fuzz::mismatch(what, want, got);
    }
}

// Draws one dense call and runs it twice, once for the expected value and once through the ext
// library. The order of the draws is part of the input format: moving one changes what a saved
// input means.
void fuzz_dense(ostrel_fuzz::Input& in) {
    const bool dot = in.flag();
    const ostrel_ref::DenseFamily& f = dot ? ostrel_ref::kDotFamily : ostrel_ref::kL2Family;
    const bool dispatcher = in.flag();
    const int32_t kWidths[] = {64, 128, 256, 512};
    const int32_t kPreferred[] = {512, 256, 511, 0, -512, INT32_MIN, INT32_MAX};
    const int32_t width = dispatcher ? in.pick(kPreferred) : in.pick(kWidths);
    // The 64-bit kernel is only ever called with length 2. Other calls get -3 to 40 or -3 to 700,
    // and a length of zero or less leaves both buffers empty while the raw value is still passed
    // on.
    const int32_t length = !dispatcher && width == 64 ? 2 : in.integer<int32_t>(-3, in.flag() ? 40 : 700);
    const int32_t a_offset = in.integer<int32_t>(-20, 20), b_offset = in.integer<int32_t>(-20, 20);
    const size_t count = length > 0 ? static_cast<size_t>(length) : 0;
    const ostrel_fuzz::Buffer<float> a_buf = consume_floats(in, count), b_buf = consume_floats(in, count);
    // The base is moved back by the offset, so that base + offset is the first float of the
    // buffer. With a_offset 5, element 5 of a is a_buf[0], and a negative offset moves the base
    // forward.
    const float* a = ostrel_fuzz::shifted_base(a_buf.data(), a_offset);
    const float* b = ostrel_fuzz::shifted_base(b_buf.data(), b_offset);
    // A preferred width is not yet a kernel width, so it is resolved together with the length
    // first. Only a result of 512 needs AVX-512 in the core.
    const int32_t kernel = dispatcher ? ostrel_ref::dispatch_width(width, length) : width;
    const bool from_core = kernel != 512 || core_runs();
    // The core dispatcher gets the preferred width as drawn, but the model needs the resolved
    // kernel width, because the width decides the order of its additions and so the exact bits.
    const float want = from_core ? (dispatcher ? f.dispatch(width, a, a_offset, b, b_offset, length)
                                               : f.call(width, a, a_offset, b, b_offset, length))
                                 : f.reference(kernel, a, a_offset, b, b_offset, length);
    const float got =
        dispatcher ? (dot ? ostrel_dot_product_f32 : ostrel_euclidean_f32)(width, a, a_offset, b, b_offset, length)
                   : (dot ? ostrel_dot_product_f32_width : ostrel_euclidean_f32_width)(width, a, a_offset, b, b_offset,
                                                                                       length);
    expect(f.name, from_core, want, got);
}

// Builds one subspace's row of partial sums with the chosen builder and compares the whole output
// table. The value of which indexes kPartialSumsBuilders and also selects the ext call below, so
// the two orders must stay the same.
void fuzz_builder(ostrel_fuzz::Input& in) {
    const int which = in.integer<int>(0, 3);
    const ostrel_ref::PartialSumsBuilder& core = ostrel_ref::kPartialSumsBuilders[which];
    const int32_t length = in.integer<int32_t>(-1, 40), clusters = in.integer<int32_t>(-1, 20);
    const int32_t subspace = in.integer<int32_t>(0, 3), query_offset = in.integer<int32_t>(0, 4);
    const size_t span = static_cast<size_t>(length > 0 ? length : 0);
    // Holds the centroids of a single subspace, at most 40 * 20 = 800 floats. The subspace number
    // does not enter its size, and a negative length or cluster count gives an empty buffer.
    const ostrel_fuzz::Buffer<float> codebook =
        consume_floats(in, span * static_cast<size_t>(clusters > 0 ? clusters : 0));
    // The four extra floats make room for the largest query_offset: a slice of 40 floats at offset
    // 4 ends at 44, the size of the buffer.
    const ostrel_fuzz::Buffer<float> query = consume_floats(in, span + 4);
    // Room for subspaces 0 to 3 with up to 20 clusters each, 80 entries.
    const size_t table = 4 * 20;
    ostrel_fuzz::Buffer<float> want(table), got(table), want_best(4), got_best(4);
    const bool from_core = core_runs();
    if (from_core)
        core.call(codebook.data(), subspace, length, clusters, query.data(), query_offset, want.data(),
                  want_best.data());
    else
        core.reference(codebook.data(), subspace, length, clusters, query.data(), query_offset, want.data(),
                       want_best.data());
    switch (which) {
        case 0:
            ostrel_calculate_partial_sums_dot_f32_512(codebook.data(), subspace, length, clusters, query.data(),
                                                      query_offset, got.data());
            break;
        case 1:
            ostrel_calculate_partial_sums_euclidean_f32_512(codebook.data(), subspace, length, clusters, query.data(),
                                                            query_offset, got.data());
            break;
        case 2:
            ostrel_calculate_partial_sums_best_dot_f32_512(codebook.data(), subspace, length, clusters, query.data(),
                                                           query_offset, got.data(), got_best.data());
            break;
        default:
            ostrel_calculate_partial_sums_best_euclidean_f32_512(
                codebook.data(), subspace, length, clusters, query.data(), query_offset, got.data(), got_best.data());
    }
    // Entries outside the row just built are compared too, so a stray write inside the table
    // counts as a difference. This relies on want and got starting out with equal contents.
    for (size_t i = 0; i < table; ++i) expect(core.name, from_core, want[i], got[i]);
    // The first two builders have no best output in the ext call, so for them got_best is compared
    // just as it was constructed.
    for (size_t i = 0; i < 4; ++i) expect(core.name, from_core, want_best[i], got_best[i]);
}

void fuzz_assembly(ostrel_fuzz::Input& in) {
    const bool cosine = in.flag();
    const ostrel_ref::AssemblyFunction& core = cosine ? ostrel_ref::kDecodedCosine : ostrel_ref::kAssembleAndSum;
    const int32_t n = in.integer<int32_t>(-3, in.flag() ? 40 : 400), clusters = in.integer<int32_t>(1, 256);
    const size_t subspaces = static_cast<size_t>(n > 0 ? n : 0);
    ostrel_fuzz::Buffer<uint8_t> codes(subspaces);
    // Keeps each code below the row stride, so it stays in its own subspace's row: with 64
    // clusters, byte 200 becomes 8. The modulo also needs clusters to be at least 1, which the
    // draw above ensures.
    for (size_t i = 0; i < subspaces; ++i) codes[i] = static_cast<uint8_t>(in.byte() % clusters);
    const size_t entries = subspaces * static_cast<size_t>(clusters);
    // One row of clusters entries per subspace: with n = 3 and 64 clusters the highest index is 2
    // * 64 + 63 = 191, the last of 192. Magnitudes are drawn for the plain sum as well, though its
    // ext call does not take them.
    const ostrel_fuzz::Buffer<float> table = consume_floats(in, entries), magnitudes = consume_floats(in, entries);
    const float qms = in.value();
    const ostrel_ref::AssemblyFunction::Args args{table.data(), magnitudes.data(), qms, clusters, codes.data(), 0, n};
    const bool from_core = core_runs();
    const float want = from_core ? core.call(args) : core.reference(args);
    // The two ext functions take their arguments in different orders: the cosine starts with the
    // codes, the sum with the table and its stride.
    const float got = cosine ? ostrel_pq_decoded_cosine_similarity_f32_512(codes.data(), 0, n, clusters, table.data(),
                                                                           magnitudes.data(), qms)
                             : ostrel_assemble_and_sum_f32_512(table.data(), clusters, codes.data(), 0, n);
    expect(core.name, from_core, want, got);
}

// Scores 32 neighbours in one call. Each subspace brings 32 code bytes and 256 table entries, and
// kind must mean the same scorer in kBulkScorers, in the model branch and in the switch below.
void fuzz_bulk(ostrel_fuzz::Input& in) {
    const int kind = in.integer<int>(0, 2);
    const ostrel_ref::BulkScorer& scorer = *ostrel_ref::kBulkScorers[kind];
    const int32_t n = in.integer<int32_t>(-2, in.flag() ? 8 : 64);
    const size_t subspaces = static_cast<size_t>(n > 0 ? n : 0);
    ostrel_fuzz::Buffer<uint8_t> codes(32 * subspaces);
    ostrel_fuzz::Buffer<uint16_t> partials(256 * subspaces), magnitudes(256 * subspaces);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = in.byte();
    const uint16_t floor = in.flag() ? 30000 : 0;  // saturating sums
    for (size_t i = 0; i < partials.size(); ++i) {
        // The upper bound shrinks with the floor, so the sum never wraps: 30000 + 35535 = 65535.
        // With that floor any three entries add up to at least 90000, more than 16 bits hold.
        partials[i] = static_cast<uint16_t>(floor + in.integer<uint16_t>(0, static_cast<uint16_t>(65535 - floor)));
        magnitudes[i] = in.integer<uint16_t>(0, 65535);
    }
    // A braced list is evaluated from left to right, so the five draws happen in a fixed order.
    const ostrel_ref::Dequantization d{in.value(), in.value(), in.value(), in.value(), in.value()};
    float want[32], got[32];
    const bool from_core = core_runs();
    if (from_core) {
        scorer.call(codes.data(), n, partials.data(), magnitudes.data(), want, d);
    } else {
        // m starts at zero because scorer.score is handed m[j] even for a scorer with one table,
        // where no magnitude sums are computed.
        uint16_t s[32], m[32] = {};
        const ostrel_ref::MaskLanes masks = ostrel_ref::documented_masks();
        ostrel_ref::quantized_sums(codes.data(), n, partials.data(), masks, s);
        if (scorer.tables == 2) ostrel_ref::quantized_sums(codes.data(), n, magnitudes.data(), masks, m);
        // This branch runs without AVX-512, so the Euclidean score is given the ext library's
        // rcp14_f32 for its reciprocal instead of going through scorer.score.
        for (int j = 0; j < 32; ++j)
            want[j] = kind == 1 ? ostrel_ref::euclidean_score(s[j], d, ostrel_simd::ext::rcp14_f32)
                                : scorer.score(s[j], m[j], d);
    }
    switch (kind) {
        case 0:
            ostrel_bulk_quantized_shuffle_dot_f32_512(codes.data(), n, partials.data(), got, d.delta, d.base);
            break;
        case 1:
            ostrel_bulk_quantized_shuffle_euclidean_f32_512(codes.data(), n, partials.data(), got, d.delta, d.base);
            break;
        default:
            ostrel_bulk_quantized_shuffle_cosine_f32_512(codes.data(), n, partials.data(), magnitudes.data(), got,
                                                         d.delta, d.base, d.magnitude_delta, d.magnitude_base,
                                                         d.query_magnitude_squared);
    }
    for (int j = 0; j < 32; ++j) expect(scorer.name, from_core, want[j], got[j]);
}

}  // namespace

// The first draw picks the family. No input is skipped for lack of AVX-512, because each family
// then falls back to the model, which lets the ext library's other paths be checked on such CPUs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ostrel_fuzz::Input in(data, size);
    switch (in.integer<int>(0, 3)) {
        case 0:
            fuzz_dense(in);
            break;
        case 1:
            fuzz_builder(in);
            break;
        case 2:
            fuzz_assembly(in);
            break;
        default:
            fuzz_bulk(in);
    }
    return 0;
}
