// Float lane backends of the avx2 path for the many-per-call orders. The 128 and 256 orders use the
// core kernels' own xmm/ymm accumulators; the 512 order keeps its 16 lanes in two ymm (lanes 0-7, 8-15)
// and reduces them with the same halving tree: t = hi8 + lo8, then 4, 2, 1.
// Included inside the path's namespace by many_avx2.cpp, after OSTREL_MANY_ISA is defined.
//   Register budget: 16 ymm; a 16-lane accumulator takes two, so its tiles are 2 x 2 (8 + 4 loads).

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
    struct Acc {
        __m256 lo, hi;  // lanes 0-7, lanes 8-15
    };
    static constexpr int32_t kLanes = 16;
    static constexpr size_t kTileQueries = 2, kTileRows = 2, kSingleRows = 4;
    OSTREL_MANY_ISA static OSTREL_INLINE Acc zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc sub(Acc a, Acc b) {
        return {_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)};
    }
    OSTREL_MANY_ISA static OSTREL_INLINE Acc fmadd(Acc a, Acc b, Acc c) {
        return {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
    }
    // The core's halving tree with the upper half already in its own register.
    OSTREL_MANY_ISA static OSTREL_INLINE float reduce(Acc acc) {
        const __m256 t_f32x8 = _mm256_add_ps(acc.hi, acc.lo);
        const __m128 u_f32x4 = _mm_add_ps(_mm256_extractf128_ps(t_f32x8, 1), _mm256_castps256_ps128(t_f32x8));
        const __m128 w_f32x4 = _mm_add_ps(_mm_movehl_ps(u_f32x4, u_f32x4), u_f32x4);
        return _mm_cvtss_f32(_mm_add_ss(w_f32x4, _mm_movehdup_ps(w_f32x4)));
    }
};

// One fused step (vfmadd...ss): the chunked kernels' tail step.
OSTREL_MANY_ISA OSTREL_INLINE float fused(float a, float b, float c) { return std::fmaf(a, b, c); }
