/*
 * Turns a Library value into a table of scoring functions, so a caller picks the library once and
 * then calls either one through the same pointers. The ext functions go into their table as they
 * are, while the core library's single calls are first wrapped in loops with matching signatures.
 * Both tables are constants, and two build macros decide which of them exist; kernels() throws for
 * an absent one. The functions around it convert library names and report what this build and CPU
 * can run, answering for an absent library instead of throwing.
 */
#include "kernels.h"

#include <stdexcept>

#if OSTREL_SEARCH_HAVE_CORE
#include <ostrel_simd.h>
#endif

namespace ostrel_search {
namespace {

#if OSTREL_SEARCH_HAVE_CORE
// The core row: one core call per score, each with its own pointer and offset 0, in the loops that the
// ext functions' comments define.
template <float (*score)(int32_t, const float*, int32_t, const float*, int32_t, int32_t)>
void core_many(int32_t width, const float* queries, int64_t query_stride, int64_t query_count, const float* rows,
               int64_t row_stride, int64_t row_count, int32_t length, float* out, int64_t out_stride) {
    // Strides count floats, not bytes, and out_stride may exceed row_count: with out_stride 10,
    // query 1 against row 3 lands in out[13], and the slots past row_count keep their old
    // contents.
    for (int64_t i = 0; i < query_count; ++i)
        for (int64_t j = 0; j < row_count; ++j)
            out[i * out_stride + j] = score(width, queries + i * query_stride, 0, rows + j * row_stride, 0, length);
}

// The score is a template argument, so each kernel yields a plain function whose address fits a
// table slot.
template <float (*score)(int32_t, const float*, int32_t, const float*, int32_t, int32_t)>
void core_ids(int32_t width, const float* query, const float* rows, int64_t row_stride, const int64_t* ids,
              int64_t id_count, int32_t length, float* out) {
    // Results follow the order of ids, not of rows, so a repeated id is simply scored again. The
    // ids are 64-bit, which keeps ids[k] * row_stride from overflowing 32 bits on a large base.
    for (int64_t k = 0; k < id_count; ++k) out[k] = score(width, query, 0, rows + ids[k] * row_stride, 0, length);
}

// Takes two kernels because the core library has separate calls with and without the per-subspace
// best value.
template <void (*row)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*),
          void (*best_row)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*, float*)>
void core_table(const float* const* codebooks, int32_t subspace_count, int32_t subvector_length, int32_t cluster_count,
                const float* query, float* partial_sums, float* best) {
    // Subspace m reads the query from m * subvector_length: with length 4, subspace 3 covers
    // floats 12 to 15. The output pointers are passed unshifted, since the call gets m to find its
    // own row.
    for (int32_t m = 0; m < subspace_count; ++m) {
        if (best != nullptr)
            best_row(codebooks[m], m, subvector_length, cluster_count, query, m * subvector_length, partial_sums, best);
        else
            row(codebooks[m], m, subvector_length, cluster_count, query, m * subvector_length, partial_sums);
    }
}

// partial_sums must already be filled for this query by a table function with the same
// cluster_count.
void core_assemble_many(const float* partial_sums, int32_t cluster_count, const uint8_t* codes, int64_t code_stride,
                        int64_t count, int32_t subspace_count, float* out) {
    for (int64_t k = 0; k < count; ++k)
        out[k] = assemble_and_sum_f32_512(partial_sums, cluster_count, codes + k * code_stride, 0, subspace_count);
}

// Unlike the plain table sum, this also needs the magnitudes of the centroids and of the query,
// because a cosine divides by both lengths.
void core_decoded_cosine_many(const uint8_t* codes, int64_t code_stride, int64_t count, int32_t subspace_count,
                              int32_t cluster_count, const float* partial_sums, const float* partial_magnitudes,
                              float query_magnitude_squared, float* out) {
    for (int64_t k = 0; k < count; ++k)
        out[k] = pq_decoded_cosine_similarity_f32_512(codes + k * code_stride, 0, subspace_count, cluster_count,
                                                      partial_sums, partial_magnitudes, query_magnitude_squared);
}

// Each block yields 32 scores, padding included, so scores must have room for 32 * block_count
// floats; block 2 fills slots 64 to 95.
template <void (*bulk)(const uint8_t*, int32_t, const uint16_t*, float*, float, float)>
void core_bulk_many(const uint8_t* code_blocks, int64_t block_stride, int64_t block_count, int32_t subspace_count,
                    const uint16_t* quantized_partials, float* scores, float delta, float base) {
    for (int64_t b = 0; b < block_count; ++b)
        bulk(code_blocks + b * block_stride, subspace_count, quantized_partials, scores + 32 * b, delta, base);
}

// Stands apart from the template above because the cosine call takes a second quantized table,
// with its own delta and base for the magnitudes.
void core_bulk_cosine_many(const uint8_t* code_blocks, int64_t block_stride, int64_t block_count,
                           int32_t subspace_count, const uint16_t* quantized_partials,
                           const uint16_t* quantized_magnitudes, float* scores, float delta, float base,
                           float magnitude_delta, float magnitude_base, float query_magnitude_squared) {
    for (int64_t b = 0; b < block_count; ++b)
        bulk_quantized_shuffle_cosine_f32_512(code_blocks + b * block_stride, subspace_count, quantized_partials,
                                              quantized_magnitudes, scores + 32 * b, delta, base, magnitude_delta,
                                              magnitude_base, query_magnitude_squared);
}

// The entries are positional and must follow the field order of KernelTable. Neighbouring dot and
// euclidean slots have the same type, so swapping two of them would still compile and give wrong
// scores.
const KernelTable kCore = {
    Library::core,
    core_many<dot_product_f32>,
    core_many<euclidean_f32>,
    core_ids<dot_product_f32>,
    core_ids<euclidean_f32>,
    core_table<calculate_partial_sums_dot_f32_512, calculate_partial_sums_best_dot_f32_512>,
    core_table<calculate_partial_sums_euclidean_f32_512, calculate_partial_sums_best_euclidean_f32_512>,
    core_assemble_many,
    core_decoded_cosine_many,
    core_bulk_many<bulk_quantized_shuffle_dot_f32_512>,
    core_bulk_many<bulk_quantized_shuffle_euclidean_f32_512>,
    core_bulk_cosine_many,
};
#endif

#if OSTREL_SEARCH_HAVE_EXT
// No wrappers are needed here, as the fields of KernelTable take their types from these very
// functions. The order rule of the core table holds here too.
const KernelTable kExt = {
    Library::ext,
    ostrel_dot_product_f32_many,
    ostrel_euclidean_f32_many,
    ostrel_dot_product_f32_ids,
    ostrel_euclidean_f32_ids,
    ostrel_partial_sums_dot_table_f32_512,
    ostrel_partial_sums_euclidean_table_f32_512,
    ostrel_assemble_and_sum_f32_512_many,
    ostrel_pq_decoded_cosine_similarity_f32_512_many,
    ostrel_bulk_quantized_shuffle_dot_f32_512_many,
    ostrel_bulk_quantized_shuffle_euclidean_f32_512_many,
    ostrel_bulk_quantized_shuffle_cosine_f32_512_many,
};
#endif

}  // namespace

const char* library_name(Library library) { return library == Library::core ? "core" : "ext"; }

// The match is exact and case-sensitive; on false, *library keeps its earlier value.
bool parse_library(const std::string& text, Library* library) {
    if (text == "core") *library = Library::core;
    else if (text == "ext") *library = Library::ext;
    else return false;
    return true;
}

// The macro must be defined, as 0 or 1, for this to compile; an #if alone would read a missing
// macro as 0.
bool ext_available() { return OSTREL_SEARCH_HAVE_EXT != 0; }

const KernelTable& kernels(Library library) {
#if OSTREL_SEARCH_HAVE_EXT
    if (library == Library::ext) return kExt;
#else
    // Without this check a request for ext would fall through and get the core table.
    if (library == Library::ext)
        throw std::runtime_error("the ext library is unavailable in this build (libostrel_simd_ext was not built)");
#endif
#if OSTREL_SEARCH_HAVE_CORE
    return kCore;
#else
    throw std::runtime_error("the core library is unavailable in this build (it is x86-64 code)");
#endif
}

std::string kernel_path_name(Library library) {
#if OSTREL_SEARCH_HAVE_EXT
    if (library == Library::ext) return ostrel_ext_path_name();
#endif
    // Reached only when ext is not linked in, since the branch above has otherwise returned.
    if (library == Library::ext) return "unavailable";
#if OSTREL_SEARCH_HAVE_CORE
    return check_compatibility() ? "avx512" : "width256";
#else
    return "unavailable";
#endif
}

bool runs_every_path(Library library) {
#if OSTREL_SEARCH_HAVE_CORE
    // The CPU is asked at run time, so one binary can answer differently on two machines.
    return library == Library::ext ? ext_available() : check_compatibility();
#else
    return library == Library::ext && ext_available();
#endif
}

}  // namespace ostrel_search
