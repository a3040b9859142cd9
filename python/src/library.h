// The two shared libraries, opened with dlopen when the module is imported, and the functions the
// module calls, resolved once into one table. The module never links either library: it builds from
// the headers alone, and the same module runs against a build tree or an installed prefix.
#pragma once

#include <string>

#include <ostrel_simd.h>
#include <ostrel_simd_ext.h>

namespace ostrel_py {

// Every C function the module calls, with the library that exports it. Types come from the headers.
#define OSTREL_PY_CORE_FUNCTIONS(X) X(check_compatibility)
#define OSTREL_PY_EXT_FUNCTIONS(X)                                                                      \
    X(ostrel_ext_path)                                                                                  \
    X(ostrel_ext_path_name)                                                                             \
    X(ostrel_dot_product_f32)                                                                           \
    X(ostrel_euclidean_f32)                                                                             \
    X(ostrel_dot_product_f32_many)                                                                      \
    X(ostrel_euclidean_f32_many)                                                                        \
    X(ostrel_dot_product_f32_ids)                                                                       \
    X(ostrel_euclidean_f32_ids)                                                                         \
    X(ostrel_partial_sums_dot_table_f32_512)                                                            \
    X(ostrel_partial_sums_euclidean_table_f32_512)                                                      \
    X(ostrel_assemble_and_sum_f32_512_many)                                                             \
    X(ostrel_pq_decoded_cosine_similarity_f32_512_many)                                                 \
    X(ostrel_bulk_quantized_shuffle_dot_f32_512_many)                                                   \
    X(ostrel_bulk_quantized_shuffle_euclidean_f32_512_many)                                             \
    X(ostrel_bulk_quantized_shuffle_cosine_f32_512_many) \
    X(ostrel_dot_product_f16) \
    X(ostrel_dot_product_f16_many) \
    X(ostrel_dot_product_f16_ids) \
    X(ostrel_euclidean_f16) \
    X(ostrel_euclidean_f16_many) \
    X(ostrel_euclidean_f16_ids) \
    X(ostrel_dot_product_bf16) \
    X(ostrel_dot_product_bf16_many) \
    X(ostrel_dot_product_bf16_ids) \
    X(ostrel_euclidean_bf16) \
    X(ostrel_euclidean_bf16_many) \
    X(ostrel_euclidean_bf16_ids) \
    X(ostrel_dot_product_i8) \
    X(ostrel_dot_product_i8_many) \
    X(ostrel_dot_product_i8_ids) \
    X(ostrel_euclidean_i8) \
    X(ostrel_euclidean_i8_many) \
    X(ostrel_euclidean_i8_ids) \
    X(ostrel_dot_product_u8) \
    X(ostrel_dot_product_u8_many) \
    X(ostrel_dot_product_u8_ids) \
    X(ostrel_euclidean_u8) \
    X(ostrel_euclidean_u8_many) \
    X(ostrel_euclidean_u8_ids) \
    X(ostrel_hamming_b1) \
    X(ostrel_hamming_b1_many) \
    X(ostrel_hamming_b1_ids)

struct Functions {
#define OSTREL_PY_FIELD(name) decltype(&::name) name = nullptr;
    OSTREL_PY_CORE_FUNCTIONS(OSTREL_PY_FIELD)
    OSTREL_PY_EXT_FUNCTIONS(OSTREL_PY_FIELD)
#undef OSTREL_PY_FIELD
};

struct Library {
    std::string path;   // the file opened (empty when it could not be opened)
    std::string error;  // why it could not be opened, or the first function it lacks
};

// Opens both libraries and fills the table; throws std::runtime_error when the core library cannot
// be opened. A missing ext library or function leaves its entries null and its reason in ext().error.
void load_libraries();
const Functions& functions();
const Library& core();
const Library& ext();

// The function's pointer, or a RuntimeError naming the library and the reason it is missing.
[[noreturn]] void throw_missing(const char* name);
template <class F>
F require(F f, const char* name) {
    if (f == nullptr) throw_missing(name);
    return f;
}

}  // namespace ostrel_py
