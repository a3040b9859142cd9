// Half, bfloat16, 8-bit and binary elements: the ext paths' single calls beside the peer's (types_harness.h),
// and the many-per-call forms beside the bound of the instruction mix each path's tile executes.
//   types/<function>/<path>/<n>                 one call (preferred width 512), n = 768, 1536
//   types_many/<function>/<path>/64x100000/<n>  64 queries x 100,000 rows (out of cache: 77-154 MB of rows),
//                                               one call; items = scores
//   types_limits/<mix>/<bits>                   the instructions of one tile step on registers only, in
//                                               independent chains; items = the step's unit (below)
// Bounds (the many row's time divided by its unit count at the limit row's rate gives the ratio):
//   f16  cvt_f16_fma/512: 4 vcvtph2ps + 16 vfmadd231ps zmm (the 4 x 4 tile's chunk); unit: one zmm FMA,
//        n / 16 per score.  cvt_f16_fma/256: 4 vcvtph2ps + 8 ymm FMAs (avx2's 2 x 2 tile); n / 8 per score
//   bf16 cvt_bf16_fma/512: 4 (vpmovzxwd + vpslld) + 16 zmm FMAs; cvt_bf16_fma/256 likewise on ymm
//   l2   cvt_f16_sub_fma/512: as cvt_f16_fma/512 with a vsubps before each FMA (the squared distance's step)
//   i8/u8 madd/512: vpmaddwd + vpaddd zmm; unit: one vpmaddwd, n / 32 per score (n / 16 on ymm)
//   b1   popcount/512: vpopcntq + vpaddq zmm (the AVX-512 VPOPCNTDQ count); unit: 64 bytes, n / 512 per score
//        nibble_popcount/256: the nibble-table count of 32 bytes (vpand, vpsrlw, vpshufb x 2, vpaddb,
//        vpsadbw, vpaddq); unit: 32 bytes
#include <string>
#include <vector>

#include "ext/dispatch/path_table.h"
#include "internal/isa.h"
#include "ostrel_simd.h"
#include "ostrel_simd_ext.h"
#include "types_harness.h"

namespace ostrel_bench {
namespace {

using ostrel_simd::ext::PathTable;
namespace ext = ostrel_simd::ext;

// A plain function, because the check is handed on as a bool (*)(). It is asked when a row runs,
// not when it is registered, so a row is listed on any CPU and reports an error where its
// instructions are missing.
bool avx512_runs() { return cpu_runs_ext_path(OSTREL_EXT_PATH_AVX512); }
bool avx2_runs() { return cpu_runs_ext_path(OSTREL_EXT_PATH_AVX2); }

// T and F are template arguments, so each instantiation is an ordinary function that can be stored
// as a TypedCall, with the table's address and the chosen entry fixed at compile time. Half and
// bfloat16 both travel as uint16_t bit patterns, so the compiler cannot tell them apart: pairing F
// with the right Element is left to kTypedFunctions.
template <const PathTable* T, auto F>
double widened(const void* a, const void* b, int32_t n) {
    return (T->*F)(512, static_cast<const uint16_t*>(a), 0, static_cast<const uint16_t*>(b), 0, n);
}
// E must be the element type F takes. The cast to double loses nothing at the benchmarked sizes:
// the largest u8 squared distance at n = 1536 is 1536 x 255 x 255 = 99,878,400, far below 2^53.
template <const PathTable* T, class E, auto F>
double exact(const void* a, const void* b, int32_t n) {
    return static_cast<double>((T->*F)(static_cast<const E*>(a), 0, static_cast<const E*>(b), 0, n));
}
// Takes no F, since hamming_b1 is the table's one single-call entry for binary elements. n counts
// bits here, not bytes.
template <const PathTable* T>
double hamming(const void* a, const void* b, int32_t n) {
    return static_cast<double>(T->hamming_b1(static_cast<const uint8_t*>(a), 0, static_cast<const uint8_t*>(b), 0, n));
}

// ---- Many per call ------------------------------------------------------------------------------------

constexpr int64_t kQueries = 64, kRows = 100000;

using ManyCall = void (*)(const void* queries, const uint8_t* rows, int32_t n, void* out);

// Times one call that scores all queries against all rows. The element decides the type behind the
// void pointers, so e and call must come from the same kTypedFunctions entry; a mismatched pair
// would still compile and read the buffers as the wrong type.
void run_many(benchmark::State& state, Element e, bool (*runs)(), ManyCall call) {
    // Checked before anything is allocated, so a skipped row does not first fill 100,000 rows. The
    // return matters too: the call below would otherwise be set up for instructions this CPU
    // lacks.
    if (!runs()) {
        state.SkipWithError("CPU cannot run this path");
        return;
    }
    const auto n = static_cast<int32_t>(state.range(0));
    const Buffer<uint8_t> rows = typed_inputs(e, n, kRows, 3);
    // f16 / bf16 queries are float32; the others have the rows' type.
    const bool float_queries = e == Element::kF16 || e == Element::kBF16;
    // Both query sets are built and the next lines pick one. They live to the end of the function,
    // so the chosen pointer stays valid through the timing loop, and neither is built inside it.
    const Buffer<float> float_query_data = random_floats(static_cast<size_t>(kQueries * n), 4);
    const Buffer<uint8_t> typed_query_data = typed_inputs(e, n, kQueries, 4);
    const void* const queries = float_queries ? static_cast<const void*>(float_query_data.get()) : typed_query_data.get();
    // One buffer serves the three result types: float, int64_t and uint64_t. Its 8-byte slots fit
    // the widest, 64 x 100,000 x 8 = 51.2 MB; float scores fill only the first half.
    Buffer<int64_t> out = aligned_buffer<int64_t>(static_cast<size_t>(kQueries * kRows));
    for (auto _ : state) {
        call(queries, rows.get(), n, out.get());
        // Makes the compiler treat the scores in out as read by someone, so the stores of one
        // iteration count as needed even though the next one overwrites them.
        benchmark::ClobberMemory();
    }
    // One iteration is 64 x 100,000 = 6,400,000 items.
    state.SetItemsProcessed(state.iterations() * kQueries * kRows);
    // Counts the rows once per call, although each is scored against 64 queries, so the byte rate
    // is the speed of one pass over the rows. Queries and written scores are not included.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(element_bytes(e, n)) * kRows);
}

// Queries are float32 while rows stay in their 16-bit format, which is why run_many chooses float
// queries for kF16 and kBF16. Both sides are packed: the stride passed is n elements, with no
// padding between vectors.
template <const PathTable* T, auto F>
void widened_many(const void* q, const uint8_t* rows, int32_t n, void* out) {
    (T->*F)(512, static_cast<const float*>(q), n, kQueries, reinterpret_cast<const uint16_t*>(rows), n, kRows, n,
            static_cast<float*>(out), kRows);
}
// Queries and rows share the type E, and the scores go out as int64_t, the type run_many
// allocates. Strides are again n elements, which for 8-bit types is also n bytes.
template <const PathTable* T, class E, auto F>
void exact_many(const void* q, const uint8_t* rows, int32_t n, void* out) {
    (T->*F)(static_cast<const E*>(q), n, kQueries, reinterpret_cast<const E*>(rows), n, kRows, n,
            static_cast<int64_t*>(out), kRows);
}
template <const PathTable* T>
void hamming_many(const void* q, const uint8_t* rows, int32_t n, void* out) {
    // Rounds up to whole bytes, so a vector whose length is not a multiple of 8 still gets its
    // last bits: 768 bits take 96 bytes, 770 would take 97. This is the stride of queries and rows
    // alike, while n itself is passed on in bits.
    const int64_t bytes = (n + 7) / 8;
    T->hamming_b1_many(static_cast<const uint8_t*>(q), bytes, kQueries, rows, bytes, kRows, n,
                       static_cast<uint64_t*>(out), kRows);
}

// One length only, 768. UseRealTime bases the rates on wall-clock time instead of the CPU time of
// the calling thread, so a limit row is compared with the elapsed time of the call.
void register_many_row(const std::string& function, const char* path, Element e, bool (*runs)(), ManyCall call) {
    // The lambda captures by value because it runs long after this function has returned; captured
    // references would dangle by then.
    benchmark::RegisterBenchmark(("types_many/" + function + "/" + path + "/64x100000").c_str(),
                                 [e, runs, call](benchmark::State& s) { run_many(s, e, runs, call); })
        ->Arg(768)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// The functions of both row kinds: name, element, one call, many per call.
struct TypedFunction {
    // Becomes the function part of the row name in both row kinds, so the single and many rows of
    // one function can be matched by name.
    const char* name;
    // Selects how inputs are generated and how many bytes a vector takes. It has to agree with the
    // pointer types that single and many cast to, because void pointers hide any mismatch.
    Element element;
    TypedCall single;
    ManyCall many;
};
// A variable template: each path table gets its own array, with the same nine functions in the
// same order. Adding a line here adds the function to the single rows of every path and the many
// rows of every vector path.
template <const PathTable* T>
constexpr TypedFunction kTypedFunctions[] = {
    {"dot_f16", Element::kF16, widened<T, &PathTable::dot_product_f16>, widened_many<T, &PathTable::dot_product_f16_many>},
    {"l2_f16", Element::kF16, widened<T, &PathTable::euclidean_f16>, widened_many<T, &PathTable::euclidean_f16_many>},
    {"dot_bf16", Element::kBF16, widened<T, &PathTable::dot_product_bf16>, widened_many<T, &PathTable::dot_product_bf16_many>},
    {"l2_bf16", Element::kBF16, widened<T, &PathTable::euclidean_bf16>, widened_many<T, &PathTable::euclidean_bf16_many>},
    {"dot_i8", Element::kI8, exact<T, int8_t, &PathTable::dot_product_i8>, exact_many<T, int8_t, &PathTable::dot_product_i8_many>},
    {"l2_i8", Element::kI8, exact<T, int8_t, &PathTable::euclidean_i8>, exact_many<T, int8_t, &PathTable::euclidean_i8_many>},
    {"dot_u8", Element::kU8, exact<T, uint8_t, &PathTable::dot_product_u8>, exact_many<T, uint8_t, &PathTable::dot_product_u8_many>},
    {"l2_u8", Element::kU8, exact<T, uint8_t, &PathTable::euclidean_u8>, exact_many<T, uint8_t, &PathTable::euclidean_u8_many>},
    {"hamming_b1", Element::kB1, hamming<T>, hamming_many<T>},
};

// Registers the one-call rows of a path. runs goes along with each row, so the CPU check happens
// when the row executes.
template <const PathTable* T>
void register_single(const char* path, bool (*runs)()) {
    for (const TypedFunction& f : kTypedFunctions<T>) register_typed(f.name, path, f.element, f.single, runs);
}
// Walks the same array as register_single but takes the many member, so the two row kinds cannot
// drift apart in names or elements.
template <const PathTable* T>
void register_many(const char* path, bool (*runs)()) {
    for (const TypedFunction& f : kTypedFunctions<T>) register_many_row(f.name, path, f.element, runs, f.many);
}

// ---- Bounds: one tile step's instructions, registers only, independent chains -------------------------

#define OSTREL_FMA16_ZMM                                                                                  \
    "vfmadd231ps %%zmm20, %%zmm21, %%zmm0\n\tvfmadd231ps %%zmm20, %%zmm22, %%zmm1\n\t"                    \
    "vfmadd231ps %%zmm20, %%zmm23, %%zmm2\n\tvfmadd231ps %%zmm20, %%zmm24, %%zmm3\n\t"                    \
    "vfmadd231ps %%zmm25, %%zmm21, %%zmm4\n\tvfmadd231ps %%zmm25, %%zmm22, %%zmm5\n\t"                    \
    "vfmadd231ps %%zmm25, %%zmm23, %%zmm6\n\tvfmadd231ps %%zmm25, %%zmm24, %%zmm7\n\t"                    \
    "vfmadd231ps %%zmm26, %%zmm21, %%zmm8\n\tvfmadd231ps %%zmm26, %%zmm22, %%zmm9\n\t"                    \
    "vfmadd231ps %%zmm26, %%zmm23, %%zmm10\n\tvfmadd231ps %%zmm26, %%zmm24, %%zmm11\n\t"                  \
    "vfmadd231ps %%zmm27, %%zmm21, %%zmm12\n\tvfmadd231ps %%zmm27, %%zmm22, %%zmm13\n\t"                  \
    "vfmadd231ps %%zmm27, %%zmm23, %%zmm14\n\tvfmadd231ps %%zmm27, %%zmm24, %%zmm15\n\t"
// An xmm name in a clobber list covers the whole register, including its ymm and zmm parts. The
// list holds just what the shared macros write: zmm16 to zmm19 are never touched, and a loop that
// uses zmm28 to zmm31 must add them itself. "cc" is there because dec changes the flags.
#define OSTREL_CLOBBER_ZMM                                                                                 \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
        "xmm13", "xmm14", "xmm15", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "cc"

// Zeros in every register: no subnormal or overflow reaches the units.
#define OSTREL_ZERO_ZMM                                                                                  \
    "vpxord %%zmm0, %%zmm0, %%zmm0\n\tvmovaps %%zmm0, %%zmm1\n\tvmovaps %%zmm0, %%zmm2\n\tvmovaps %%zmm0, %%zmm3\n\t" \
    "vmovaps %%zmm0, %%zmm4\n\tvmovaps %%zmm0, %%zmm5\n\tvmovaps %%zmm0, %%zmm6\n\tvmovaps %%zmm0, %%zmm7\n\t"     \
    "vmovaps %%zmm0, %%zmm8\n\tvmovaps %%zmm0, %%zmm9\n\tvmovaps %%zmm0, %%zmm10\n\tvmovaps %%zmm0, %%zmm11\n\t"   \
    "vmovaps %%zmm0, %%zmm12\n\tvmovaps %%zmm0, %%zmm13\n\tvmovaps %%zmm0, %%zmm14\n\tvmovaps %%zmm0, %%zmm15\n\t" \
    "vmovaps %%zmm0, %%zmm20\n\tvmovaps %%zmm0, %%zmm21\n\tvmovaps %%zmm0, %%zmm22\n\tvmovaps %%zmm0, %%zmm23\n\t" \
    "vmovaps %%zmm0, %%zmm24\n\tvmovaps %%zmm0, %%zmm25\n\tvmovaps %%zmm0, %%zmm26\n\tvmovaps %%zmm0, %%zmm27\n"

// The squared distance's step: the difference (vsubps) before each FMA.
#define OSTREL_SUB_FMA4_ZMM(q, r0, r1, r2, r3, a0, a1, a2, a3)                                              \
    "vsubps %%zmm" #r0 ", %%zmm" #q ", %%zmm28\n\tvfmadd231ps %%zmm28, %%zmm28, %%zmm" #a0 "\n\t"          \
    "vsubps %%zmm" #r1 ", %%zmm" #q ", %%zmm29\n\tvfmadd231ps %%zmm29, %%zmm29, %%zmm" #a1 "\n\t"          \
    "vsubps %%zmm" #r2 ", %%zmm" #q ", %%zmm30\n\tvfmadd231ps %%zmm30, %%zmm30, %%zmm" #a2 "\n\t"          \
    "vsubps %%zmm" #r3 ", %%zmm" #q ", %%zmm31\n\tvfmadd231ps %%zmm31, %%zmm31, %%zmm" #a3 "\n\t"
// Four query registers (20, 25, 26, 27) against four row registers (21 to 24), each pair with its
// own accumulator 0 to 15. The differences in zmm28 to zmm31 are overwritten by every group of
// four; that adds no dependency between groups, since each is written afresh before it is read.
#define OSTREL_SUB_FMA16_ZMM                                                                              \
    OSTREL_SUB_FMA4_ZMM(20, 21, 22, 23, 24, 0, 1, 2, 3) OSTREL_SUB_FMA4_ZMM(25, 21, 22, 23, 24, 4, 5, 6, 7) \
    OSTREL_SUB_FMA4_ZMM(26, 21, 22, 23, 24, 8, 9, 10, 11) OSTREL_SUB_FMA4_ZMM(27, 21, 22, 23, 24, 12, 13, 14, 15)

// A step still counts as 16 units, one per FMA. The 16 subtractions and 4 conversions are not
// units of their own; they show up as a lower FMA rate, which is how the bound includes their
// cost.
OSTREL_ISA_AVX512_F __attribute__((noinline)) void cvt_f16_sub_fma_512(int64_t blocks) {
    // The pattern shared by all the loops below: registers are zeroed once, then each of the
    // blocks rounds runs the body 8 times through .rept, so dec and jnz weigh little. blocks must
    // be at least 1, because the count is decremented before it is tested and 0 would wrap around.
    // It is an in-out operand since dec changes it, and volatile keeps the otherwise resultless
    // asm from being removed.
    asm volatile(OSTREL_ZERO_ZMM
                 "1:\n\t.rept 8\n\t"
                 "vcvtph2ps %%ymm0, %%zmm21\n\tvcvtph2ps %%ymm1, %%zmm22\n\tvcvtph2ps %%ymm2, %%zmm23\n\t"
                 "vcvtph2ps %%ymm3, %%zmm24\n\t" OSTREL_SUB_FMA16_ZMM ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
                 : "+r"(blocks)::OSTREL_CLOBBER_ZMM, "xmm28", "xmm29", "xmm30", "xmm31");
}

// Each step converts 16 elements of four rows and uses every converted row for four queries, so
// one conversion is spread over four FMAs. At n = 768 a score takes 768 / 16 = 48 units.
OSTREL_ISA_AVX512_F __attribute__((noinline)) void cvt_f16_fma_512(int64_t blocks) {
    asm volatile(OSTREL_ZERO_ZMM
                 "1:\n\t.rept 8\n\t"
                 "vcvtph2ps %%ymm0, %%zmm21\n\tvcvtph2ps %%ymm1, %%zmm22\n\tvcvtph2ps %%ymm2, %%zmm23\n\t"
                 "vcvtph2ps %%ymm3, %%zmm24\n\t" OSTREL_FMA16_ZMM ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
                 : "+r"(blocks)::OSTREL_CLOBBER_ZMM);
}
// A bfloat16 is the upper half of a float32, so zero-extending to 32 bits and shifting left by 16
// converts it exactly: 0x3F80 becomes 0x3F800000, which is 1.0. That takes two instructions per
// row where half needs one vcvtph2ps.
OSTREL_ISA_AVX512_F __attribute__((noinline)) void cvt_bf16_fma_512(int64_t blocks) {
    asm volatile(OSTREL_ZERO_ZMM
                 "1:\n\t.rept 8\n\t"
                 "vpmovzxwd %%ymm0, %%zmm21\n\tvpmovzxwd %%ymm1, %%zmm22\n\tvpmovzxwd %%ymm2, %%zmm23\n\t"
                 "vpmovzxwd %%ymm3, %%zmm24\n\tvpslld $16, %%zmm21, %%zmm21\n\tvpslld $16, %%zmm22, %%zmm22\n\t"
                 "vpslld $16, %%zmm23, %%zmm23\n\tvpslld $16, %%zmm24, %%zmm24\n\t" OSTREL_FMA16_ZMM
                 ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
                 : "+r"(blocks)::OSTREL_CLOBBER_ZMM);
}

// Two query registers (12, 13) against four converted row registers (14, 15, 10, 11), giving eight
// FMAs into accumulators 0 to 7. No two FMAs of a step share an accumulator, so none waits for
// another.
#define OSTREL_FMA8_YMM                                                                                 \
    "vfmadd231ps %%ymm12, %%ymm14, %%ymm0\n\tvfmadd231ps %%ymm12, %%ymm15, %%ymm1\n\t"                  \
    "vfmadd231ps %%ymm13, %%ymm14, %%ymm2\n\tvfmadd231ps %%ymm13, %%ymm15, %%ymm3\n\t"                  \
    "vfmadd231ps %%ymm12, %%ymm10, %%ymm4\n\tvfmadd231ps %%ymm12, %%ymm11, %%ymm5\n\t"                  \
    "vfmadd231ps %%ymm13, %%ymm10, %%ymm6\n\tvfmadd231ps %%ymm13, %%ymm11, %%ymm7\n\t"
// Clears all sixteen registers, as the ymm loops use each of them. ymm8 and ymm9 are not written
// by OSTREL_FMA8_YMM, so the conversions can read them as their zero input in every step.
#define OSTREL_ZERO_YMM                                                                                   \
    "vxorps %%ymm0, %%ymm0, %%ymm0\n\tvmovaps %%ymm0, %%ymm1\n\tvmovaps %%ymm0, %%ymm2\n\tvmovaps %%ymm0, %%ymm3\n\t" \
    "vmovaps %%ymm0, %%ymm4\n\tvmovaps %%ymm0, %%ymm5\n\tvmovaps %%ymm0, %%ymm6\n\tvmovaps %%ymm0, %%ymm7\n\t"     \
    "vmovaps %%ymm0, %%ymm8\n\tvmovaps %%ymm0, %%ymm9\n\tvmovaps %%ymm0, %%ymm10\n\tvmovaps %%ymm0, %%ymm11\n\t"   \
    "vmovaps %%ymm0, %%ymm12\n\tvmovaps %%ymm0, %%ymm13\n\tvmovaps %%ymm0, %%ymm14\n\tvmovaps %%ymm0, %%ymm15\n"
// Every register VEX-encoded code can name, so the compiler can keep no vector value in a register
// across these loops.
#define OSTREL_CLOBBER_YMM                                                                                      \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
        "xmm13", "xmm14", "xmm15", "cc"

// Eight accumulators, two queries and four converted rows leave only two registers for conversion
// inputs. Hence xmm8 and xmm9 are each converted twice, into separate destinations, to reach the
// four conversions per step.
OSTREL_ISA_AVX_FMA __attribute__((noinline)) void cvt_f16_fma_256(int64_t blocks) {
    asm volatile(OSTREL_ZERO_YMM
                 "1:\n\t.rept 8\n\t"
                 "vcvtph2ps %%xmm8, %%ymm14\n\tvcvtph2ps %%xmm9, %%ymm15\n\tvcvtph2ps %%xmm8, %%ymm10\n\t"
                 "vcvtph2ps %%xmm9, %%ymm11\n\t" OSTREL_FMA8_YMM ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
                 : "+r"(blocks)::OSTREL_CLOBBER_YMM);
}
// Same register plan as cvt_f16_fma_256, with the widen-and-shift pair in place of vcvtph2ps: 8
// conversion instructions for 8 FMAs per step.
OSTREL_ISA_AVX_FMA __attribute__((noinline)) void cvt_bf16_fma_256(int64_t blocks) {
    asm volatile(OSTREL_ZERO_YMM
                 "1:\n\t.rept 8\n\t"
                 "vpmovzxwd %%xmm8, %%ymm14\n\tvpmovzxwd %%xmm9, %%ymm15\n\tvpmovzxwd %%xmm8, %%ymm10\n\t"
                 "vpmovzxwd %%xmm9, %%ymm11\n\tvpslld $16, %%ymm14, %%ymm14\n\tvpslld $16, %%ymm15, %%ymm15\n\t"
                 "vpslld $16, %%ymm10, %%ymm10\n\tvpslld $16, %%ymm11, %%ymm11\n\t" OSTREL_FMA8_YMM
                 ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
                 : "+r"(blocks)::OSTREL_CLOBBER_YMM);
}

// Eight independent vpmaddwd + vpaddd pairs per step.
OSTREL_ISA_AVX512_F __attribute__((noinline)) void madd_512(int64_t blocks) {
    // The products land in zmm8 to zmm15 and are rewritten each step; only the sums in zmm0 to
    // zmm7 carry over, giving eight chains of one vpaddd each. A unit covers 32 elements, so a
    // score at n = 768 takes 24.
    asm volatile(OSTREL_ZERO_ZMM
                 "1:\n\t.rept 8\n\t"
                 "vpmaddwd %%zmm20, %%zmm21, %%zmm8\n\tvpaddd %%zmm8, %%zmm0, %%zmm0\n\t"
                 "vpmaddwd %%zmm20, %%zmm22, %%zmm9\n\tvpaddd %%zmm9, %%zmm1, %%zmm1\n\t"
                 "vpmaddwd %%zmm20, %%zmm23, %%zmm10\n\tvpaddd %%zmm10, %%zmm2, %%zmm2\n\t"
                 "vpmaddwd %%zmm20, %%zmm24, %%zmm11\n\tvpaddd %%zmm11, %%zmm3, %%zmm3\n\t"
                 "vpmaddwd %%zmm25, %%zmm21, %%zmm12\n\tvpaddd %%zmm12, %%zmm4, %%zmm4\n\t"
                 "vpmaddwd %%zmm25, %%zmm22, %%zmm13\n\tvpaddd %%zmm13, %%zmm5, %%zmm5\n\t"
                 "vpmaddwd %%zmm25, %%zmm23, %%zmm14\n\tvpaddd %%zmm14, %%zmm6, %%zmm6\n\t"
                 "vpmaddwd %%zmm25, %%zmm24, %%zmm15\n\tvpaddd %%zmm15, %%zmm7, %%zmm7\n\t"
                 ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
                 : "+r"(blocks)::OSTREL_CLOBBER_ZMM);
}
// Sixteen registers do not leave room for eight separate products beside eight sums and four
// inputs, so ymm8 to ymm11 are used twice per step. Each product is added before its register is
// rewritten, and the eight sums stay separate.
OSTREL_ISA_AVX_FMA __attribute__((noinline)) void madd_256(int64_t blocks) {
    asm volatile(OSTREL_ZERO_YMM
                 "1:\n\t.rept 8\n\t"
                 "vpmaddwd %%ymm12, %%ymm14, %%ymm8\n\tvpaddd %%ymm8, %%ymm0, %%ymm0\n\t"
                 "vpmaddwd %%ymm12, %%ymm15, %%ymm9\n\tvpaddd %%ymm9, %%ymm1, %%ymm1\n\t"
                 "vpmaddwd %%ymm13, %%ymm14, %%ymm10\n\tvpaddd %%ymm10, %%ymm2, %%ymm2\n\t"
                 "vpmaddwd %%ymm13, %%ymm15, %%ymm11\n\tvpaddd %%ymm11, %%ymm3, %%ymm3\n\t"
                 "vpmaddwd %%ymm12, %%ymm14, %%ymm8\n\tvpaddd %%ymm8, %%ymm4, %%ymm4\n\t"
                 "vpmaddwd %%ymm12, %%ymm15, %%ymm9\n\tvpaddd %%ymm9, %%ymm5, %%ymm5\n\t"
                 "vpmaddwd %%ymm13, %%ymm14, %%ymm10\n\tvpaddd %%ymm10, %%ymm6, %%ymm6\n\t"
                 "vpmaddwd %%ymm13, %%ymm15, %%ymm11\n\tvpaddd %%ymm11, %%ymm7, %%ymm7\n\t"
                 ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
                 : "+r"(blocks)::OSTREL_CLOBBER_YMM);
}
// Eight independent vpdpbusd chains per step (64 u8 x i8 products summed into 16 lanes each).
OSTREL_ISA_AVX512_F __attribute__((noinline)) void dpbusd_512(int64_t blocks) {
    // vpdpbusd multiplies, sums and accumulates in one instruction, so its destination is the
    // running sum and no scratch register is needed. The ISA attribute governs only code the
    // compiler generates, not this asm text, so the run-time check given to register_limit is what
    // keeps the loop off CPUs without the instruction.
    asm volatile(OSTREL_ZERO_ZMM
                 "1:\n\t.rept 8\n\t"
                 "vpdpbusd %%zmm20, %%zmm21, %%zmm0\n\tvpdpbusd %%zmm20, %%zmm22, %%zmm1\n\t"
                 "vpdpbusd %%zmm20, %%zmm23, %%zmm2\n\tvpdpbusd %%zmm20, %%zmm24, %%zmm3\n\t"
                 "vpdpbusd %%zmm25, %%zmm21, %%zmm4\n\tvpdpbusd %%zmm25, %%zmm22, %%zmm5\n\t"
                 "vpdpbusd %%zmm25, %%zmm23, %%zmm6\n\tvpdpbusd %%zmm25, %%zmm24, %%zmm7\n\t"
                 ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
                 : "+r"(blocks)::OSTREL_CLOBBER_ZMM);
}
// Four count-and-add pairs per step, each with its own sum, so 4 units of 64 bytes. At n = 1536
// bits a score takes 3 units.
OSTREL_ISA_AVX512_F __attribute__((noinline)) void popcount_512(int64_t blocks) {
    asm volatile(OSTREL_ZERO_ZMM
                 "1:\n\t.rept 8\n\t"
                 "vpopcntq %%zmm20, %%zmm8\n\tvpaddq %%zmm8, %%zmm0, %%zmm0\n\t"
                 "vpopcntq %%zmm21, %%zmm9\n\tvpaddq %%zmm9, %%zmm1, %%zmm1\n\t"
                 "vpopcntq %%zmm22, %%zmm10\n\tvpaddq %%zmm10, %%zmm2, %%zmm2\n\t"
                 "vpopcntq %%zmm23, %%zmm11\n\tvpaddq %%zmm11, %%zmm3, %%zmm3\n\t"
                 ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
                 : "+r"(blocks)::OSTREL_CLOBBER_ZMM);
}
// Each step counts two 32-byte inputs, ymm14 and ymm10, into the sums ymm0 and ymm1. Low and high
// nibbles are masked with ymm15 and looked up in ymm13, the two counts are added per byte, and
// vpsadbw against zero folds the bytes into four 64-bit lanes. Mask and table are zero here as
// well: the loop measures the instructions' speed, and its sums are never read.
OSTREL_ISA_AVX_FMA __attribute__((noinline)) void nibble_popcount_256(int64_t blocks) {
    asm volatile(OSTREL_ZERO_YMM
                 "1:\n\t.rept 8\n\t"
                 "vpand %%ymm14, %%ymm15, %%ymm8\n\tvpsrlw $4, %%ymm14, %%ymm9\n\tvpand %%ymm9, %%ymm15, %%ymm9\n\t"
                 "vpshufb %%ymm8, %%ymm13, %%ymm8\n\tvpshufb %%ymm9, %%ymm13, %%ymm9\n\tvpaddb %%ymm8, %%ymm9, %%ymm8\n\t"
                 "vpsadbw %%ymm12, %%ymm8, %%ymm8\n\tvpaddq %%ymm8, %%ymm0, %%ymm0\n\t"
                 "vpand %%ymm10, %%ymm15, %%ymm6\n\tvpsrlw $4, %%ymm10, %%ymm7\n\tvpand %%ymm7, %%ymm15, %%ymm7\n\t"
                 "vpshufb %%ymm6, %%ymm13, %%ymm6\n\tvpshufb %%ymm7, %%ymm13, %%ymm7\n\tvpaddb %%ymm6, %%ymm7, %%ymm6\n\t"
                 "vpsadbw %%ymm12, %%ymm6, %%ymm6\n\tvpaddq %%ymm6, %%ymm1, %%ymm1\n\t"
                 ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
                 : "+r"(blocks)::OSTREL_CLOBBER_YMM);
}

// Gates both dpbusd/512 and popcount/512.
bool vnni_runs() { return cpu_runs_ext_path(OSTREL_EXT_PATH_AVX512VNNI); }

// units_per_step must equal the number of unit instructions in one .rept body of loop. Nothing
// checks this, so editing a loop's body means updating its count in register_all.
void register_limit(const char* name, void (*loop)(int64_t), bool (*runs)(), int64_t units_per_step) {
    benchmark::RegisterBenchmark((std::string("types_limits/") + name).c_str(),
                                 [loop, runs, units_per_step](benchmark::State& s) {
                                     // Without this check an unsupported instruction would end the
                                     // whole benchmark program; with it, only this row reports an
                                     // error.
                                     if (!runs()) {
                                         s.SkipWithError("CPU cannot run this mix");
                                         return;
                                     }
                                     // Large enough that the zeroing and the call are a small
                                     // share of the time: 64 blocks of 8 steps follow each set-up.
                                     constexpr int64_t kBlocks = 64;
                                     for (auto _ : s) loop(kBlocks);
                                     // The 8 mirrors .rept 8 in every loop and has to change with
                                     // it. For cvt_f16_fma/512 one iteration is 64 x 8 x 16 =
                                     // 8,192 items, for popcount/512 it is 64 x 8 x 4 = 2,048.
                                     s.SetItemsProcessed(s.iterations() * kBlocks * 8 * units_per_step);
                                 });
}

// paths.inc is included twice, each time with OSTREL_EXT_PATH_ROW defined to expand every listed
// path into one registration; the #undef between them permits the second definition. A path added
// to that list gets its rows without a change here.
bool register_all() {
    // Every path of the build; the many-per-call rows on the vector paths.
#define OSTREL_EXT_PATH_ROW(name, id, table, header_id) \
    register_single<&ext::table>(#name, [] { return cpu_runs_ext_path(id); });
#include "ext/paths.inc"
#undef OSTREL_EXT_PATH_ROW
// An ordinary if, so register_many is instantiated for the scalar table too and must compile for
// it; the scalar path merely never makes the call. The lambda captures nothing, which lets it
// convert to the bool (*)() parameter.
#define OSTREL_EXT_PATH_ROW(name, id, table, header_id) \
    if (id != OSTREL_EXT_PATH_SCALAR) register_many<&ext::table>(#name, [] { return cpu_runs_ext_path(id); });
#include "ext/paths.inc"
#undef OSTREL_EXT_PATH_ROW
    // The last argument counts FMAs per step: 16 for the zmm loops, 8 for the ymm ones.
    register_limit("cvt_f16_fma/512", cvt_f16_fma_512, avx512_runs, 16);
    register_limit("cvt_bf16_fma/512", cvt_bf16_fma_512, avx512_runs, 16);
    register_limit("cvt_f16_sub_fma/512", cvt_f16_sub_fma_512, avx512_runs, 16);
    register_limit("cvt_f16_fma/256", cvt_f16_fma_256, avx2_runs, 8);
    register_limit("cvt_bf16_fma/256", cvt_bf16_fma_256, avx2_runs, 8);
    register_limit("madd/512", madd_512, avx512_runs, 8);
    register_limit("madd/256", madd_256, avx2_runs, 8);
    // Here a unit is one vpdpbusd, 64 element pairs, twice as many as a madd/512 unit. Compare the
    // two by elements, not by items per second.
    register_limit("dpbusd/512", dpbusd_512, vnni_runs, 8);
    register_limit("popcount/512", popcount_512, vnni_runs, 4);
    register_limit("nibble_popcount/256", nibble_popcount_256, avx2_runs, 2);
    return true;
}

// Its initializer runs register_all before main, which is what puts the rows in the benchmark
// list. kTypedFunctions is constexpr and therefore ready by then, whatever the order in which
// source files are initialized.
const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
