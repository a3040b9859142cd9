// Float lane backends of the avx512 path for the many-per-call orders: one register per accumulator,
// exactly the core kernels' registers (xmm for the 128 order, ymm for 256, zmm for 512) and reductions.
// Included inside the path's namespace by many_avx512.cpp, after OSTREL_MANY_ISA is defined.
//   Register budget: 32 zmm, but only 16 xmm/ymm (the 256-bit EVEX forms would need AVX-512VL), so the
//   512 tiles hold 4 x 4 accumulators and the narrower ones 3 x 3 (tile + its loads stay in registers).

struct Lanes4 {
    using Acc = __m128;
    static constexpr int32_t kLanes = 4;
    static constexpr size_t kTileQueries = 3, kTileRows = 3, kSingleRows = 8;
    OSTREL_MANY_ISA static OSTREL_INLINE Acc zero() { return _mm_setzero_ps(); }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc load(const float* p) { return _mm_loadu_ps(p); }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc sub(Acc a, Acc b) { return _mm_sub_ps(a, b); }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc fmadd(Acc a, Acc b, Acc c) { return _mm_fmadd_ps(a, b, c); }
    OSTREL_MANY_ISA static OSTREL_INLINE float reduce(Acc acc) { return ostrel_simd::detail::sum_lanes_sequential_f32x4(acc); }
};

struct Lanes8 {
    using Acc = __m256;
    static constexpr int32_t kLanes = 8;
    static constexpr size_t kTileQueries = 3, kTileRows = 3, kSingleRows = 8;
    OSTREL_MANY_ISA static OSTREL_INLINE Acc zero() { return _mm256_setzero_ps(); }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc load(const float* p) { return _mm256_loadu_ps(p); }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc sub(Acc a, Acc b) { return _mm256_sub_ps(a, b); }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc fmadd(Acc a, Acc b, Acc c) { return _mm256_fmadd_ps(a, b, c); }
    OSTREL_MANY_ISA static OSTREL_INLINE float reduce(Acc acc) { return ostrel_simd::detail::sum_lanes_sequential_f32x8(acc); }
};

struct Lanes16 {
    using Acc = __m512;
    static constexpr int32_t kLanes = 16;
    static constexpr size_t kTileQueries = 4, kTileRows = 4, kSingleRows = 8;
    OSTREL_MANY_ISA static OSTREL_INLINE Acc zero() { return _mm512_setzero_ps(); }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc load(const float* p) { return _mm512_loadu_ps(p); }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc sub(Acc a, Acc b) { return _mm512_sub_ps(a, b); }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc fmadd(Acc a, Acc b, Acc c) { return _mm512_fmadd_ps(a, b, c); }
    OSTREL_MANY_ISA static OSTREL_INLINE float reduce(Acc acc) { return ostrel_simd::detail::sum_halving_f32x16(acc); }
};

// One fused step (vfmadd...ss): the chunked kernels' tail step.
OSTREL_MANY_ISA OSTREL_INLINE float fused(float a, float b, float c) { return std::fmaf(a, b, c); }
