// The scoring functions the search program calls, one table per library (--library core|ext). Every
// entry has the signature and the meaning of the ext library's function of the same name; the core row
// loops over the core library's single calls exactly as that function's comment states, so both rows
// give the same bits (the core row needs AVX-512 for every entry but the dense ones at width 256).
#pragma once

#include <cstdint>
#include <string>

#include <ostrel_simd_ext.h>  // the entries' types (the header only: the library may be absent)

namespace ostrel_search {

enum class Library { core, ext };
const char* library_name(Library library);
bool parse_library(const std::string& text, Library* library);

// Each entry has the type of the ext function it is named after (the header's own signature).
struct KernelTable {
    Library library;
    // out[i * out_stride + j] = score(queries + i * query_stride, rows + j * row_stride)
    decltype(&ostrel_dot_product_f32_many) dot_many;
    decltype(&ostrel_euclidean_f32_many) euclidean_many;
    // out[k] = score(query, rows + ids[k] * row_stride)
    decltype(&ostrel_dot_product_f32_ids) dot_ids;
    decltype(&ostrel_euclidean_f32_ids) euclidean_ids;
    // Whole partial-sum tables: row m from codebooks[m] (and best[m] when best is not null).
    decltype(&ostrel_partial_sums_dot_table_f32_512) dot_table;
    decltype(&ostrel_partial_sums_euclidean_table_f32_512) euclidean_table;
    // out[k] = the table sum (or decoded cosine) of codes + k * code_stride
    decltype(&ostrel_assemble_and_sum_f32_512_many) assemble_many;
    decltype(&ostrel_pq_decoded_cosine_similarity_f32_512_many) decoded_cosine_many;
    // Blocks of 32 neighbours at code_blocks + b * block_stride, scores at scores + 32 * b.
    decltype(&ostrel_bulk_quantized_shuffle_dot_f32_512_many) bulk_dot_many;
    decltype(&ostrel_bulk_quantized_shuffle_euclidean_f32_512_many) bulk_euclidean_many;
    decltype(&ostrel_bulk_quantized_shuffle_cosine_f32_512_many) bulk_cosine_many;
};

// True when this build links the ext library (it is built beside the core unless configured out).
bool ext_available();

// The table of `library`; throws std::runtime_error for ext in a build without it.
const KernelTable& kernels(Library library);

// What runs the scores: "avx512" / "avx2" / "scalar" (ext: the library's path, OSTREL_SIMD_EXT_PATH
// included); for core "avx512" where check_compatibility() holds, otherwise "width256" (dense only).
std::string kernel_path_name(Library library);

// True when every entry of the table can run on this CPU (core: only with AVX-512; ext: always).
bool runs_every_path(Library library);

}  // namespace ostrel_search
