// Float lane backends of the scalar path for the many-per-call orders: each accumulator is an array of
// 4, 8 or 16 floats; a fused step is the C library's correctly rounded fmaf, every add a single SSE add
// (baseline x86-64) with the core's operand order. The reductions are the core's: a sequential lane sum
// from +0.0 for 4 and 8 lanes, the halving tree for 16.
// Included inside the path's namespace by many_scalar.cpp (OSTREL_MANY_ISA is empty there).

// One fused step: the C library's fmaf (no FMA instruction on this path).
OSTREL_INLINE float fused(float a, float b, float c) { return std::fmaf(a, b, c); }

template <size_t N>
struct LanesN {
    struct Acc {
        float v[N];
    };
    static constexpr int32_t kLanes = static_cast<int32_t>(N);
    static constexpr size_t kTileQueries = 2, kTileRows = 2, kSingleRows = 4;
    static OSTREL_INLINE Acc zero() { return Acc{}; }
    static OSTREL_INLINE Acc load(const float* p) {
        Acc r;
        for (size_t l = 0; l < N; ++l) r.v[l] = p[l];
        return r;
    }
    static OSTREL_INLINE Acc sub(Acc a, Acc b) {
        for (size_t l = 0; l < N; ++l) a.v[l] = sub_pinned(a.v[l], b.v[l]);
        return a;
    }
    static OSTREL_INLINE Acc fmadd(Acc a, Acc b, Acc c) {
        for (size_t l = 0; l < N; ++l) c.v[l] = fused(a.v[l], b.v[l], c.v[l]);
        return c;
    }
    static OSTREL_INLINE float reduce(const Acc& acc) {
        if constexpr (N == 16) {
            float t[8], u[4];
            for (size_t k = 0; k < 8; ++k) t[k] = add_pinned(acc.v[k + 8], acc.v[k]);
            for (size_t k = 0; k < 4; ++k) u[k] = add_pinned(t[k + 4], t[k]);
            return add_pinned(add_pinned(u[2], u[0]), add_pinned(u[3], u[1]));
        } else {
            float sum = 0.0f;
            for (size_t l = 0; l < N; ++l) sum = add_pinned(sum, acc.v[l]);
            return sum;
        }
    }
};

using Lanes4 = LanesN<4>;
using Lanes8 = LanesN<8>;
using Lanes16 = LanesN<16>;
