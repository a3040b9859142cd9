// Many dense scores per call, written once over a path backend (the interface of lanes16_avx512.h):
// every score keeps its single call's order; only which scores run side by side changes.
//
// Per score (query a, row b, length n), the dispatcher's kernel, chosen once per call:
//   n == 2 -> the pair order; n <= 7 -> 4 lanes; preferred width 512 and n >= 16 -> 16 lanes; else 8
//   lanes: acc = fma(a, b, acc) (or d = a - b, fma(d, d, acc)) over the whole chunks, only when n >= lanes;
//   the backend's reduction; then the last n mod lanes elements, one fused step each.
// Side by side: a tile of Q queries x R rows holds Q * R accumulators, each one score's own chain, so
// Q * R FMAs per chunk are independent (Zen 4: 4-cycle latency x 1 zmm FMA per cycle wants >= 4 in
// flight) and each loaded chunk serves R (or Q) FMAs. Rows are cut into blocks of about kRowBlockBytes
// that stay in L2 while every query block passes over them, so each row comes from memory once per call.
// Out of cache, one query runs one row at a time: rows interleaved two or more at a time defeat the
// hardware prefetcher on this machine (measured 1.5-2.5x slower than the sequential per-call loop, which
// already reads at the single-core bound), and software prefetch of the next tile did not recover it.
// Whole partial-sum tables: row m is the per-subspace builder's row: entry c is the dispatcher's score
// (preferred width 512) of centroid c against sub-vector m; best[m] its best value.
//   - Offsets keep the builder's 32-bit wrapping arithmetic: row start m * cluster_count, centroid
//     offset c * subvector_length, query offset m * subvector_length, sign-extended as addresses.
//   - The centroid is the first operand of every step (fma(centroid, query, acc), centroid - query).
//   - best: ordered comparisons over the entries in centroid order (entry > best, entry < best), from
//     -inf / +inf, so a NaN never wins and the first of equal entries stays; stored even for an empty row.
#pragma once

#include <math.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ext/orders/order_dense.h"
#include "ext/orders/order_pq.h"
#include "ext/orders/elements.h"
#include "internal/isa.h"

namespace ostrel_simd::ext {

// Tile shapes by path and lane count: Q x R accumulators plus R + 1 loaded chunks stay in registers.
//   avx512: 32 zmm, so 16-lane tiles are 6 x 4 (24 accumulators, 4 rows, 1 query: each row chunk
//           from L2 serves 6 FMAs, 2 zmm FMAs per cycle on Zen 5 want >= 8 chains); only 16 xmm/ymm (256-bit EVEX forms need AVX-512VL),
//           so the 4- and 8-lane tiles are 3 x 3. avx2: 16 ymm, a 16-lane vector takes two: 3 x 2, run a half-chunk at a time (many_reduce_avx.h).
//   kSingleRows: rows side by side for one query (and centroids for a table row).
template <int32_t kPath, int32_t kLanes>
struct ManyShape {
    static constexpr size_t kQueries = 3, kRows = 3, kSingleRows = 8;
};
template <>
struct ManyShape<OSTREL_EXT_PATH_AVX512, 16> {
    static constexpr size_t kQueries = 6, kRows = 4, kSingleRows = 8;
};
template <>
struct ManyShape<OSTREL_EXT_PATH_AVX2, 16> {
    static constexpr size_t kQueries = 3, kRows = 2, kSingleRows = 4;
};
// neon: 32 q registers, a 16-lane vector takes four: 2 x 2 (16 accumulator registers, 12 for chunks).
template <>
struct ManyShape<OSTREL_EXT_PATH_NEON, 16> {
    static constexpr size_t kQueries = 2, kRows = 2, kSingleRows = 4;
};
template <int32_t kLanes>
struct ManyShape<OSTREL_EXT_PATH_SCALAR, kLanes> {
    static constexpr size_t kQueries = 2, kRows = 2, kSingleRows = 4;
};

// One output. Each score is finished (tail included) and stored on its own: with the tile's sums
// gathered first and stored together, Clang 14 packed them into vectors with AVX2 shuffles (vpermps ymm,
// vbroadcastss xmm -> ymm), which the avx512 path must not execute (the ISA audit reads every path).
OSTREL_INLINE void store_score(float* out, float score) { *out = score; }

// The chunk loop of a Q x R tile: acc[q][r] takes every whole chunk of [0, whole) in order, each one
// fused step of its own chain. Each row chunk is loaded once and serves Q steps, each query chunk R.
// With `next` set, the R rows of the following tile are prefetched one chunk per step. A backend may
// specialize this to order the loads for its register file (the steps per score stay the same).
template <class T>
struct NotDeducedOf {
    using type = T;
};
template <class T>
using NotDeduced = typename NotDeducedOf<T>::type;

// E: the rows' element type (float, or 16-bit elements the backend widens exactly as they load).
template <class Lanes>
struct TileChunks {
    template <class Step, size_t Q, size_t R, class E>
    static OSTREL_INLINE void run(const float* const (&a)[Q], const E* const (&b)[R], int32_t whole,
                                  const NotDeduced<E>* const* next, typename Lanes::Vector (&acc)[Q][R]) {
        for (int32_t i = 0; i < whole; i += Lanes::kLanes) {
            if (next != nullptr)
                for (size_t r = 0; r < R; ++r) __builtin_prefetch(next[r] + i);
            typename Lanes::Vector row[R];
            for (size_t r = 0; r < R; ++r) row[r] = Lanes::load(b[r] + i);
            for (size_t q = 0; q < Q; ++q) {
                const typename Lanes::Vector query = Lanes::load(a[q] + i);
                for (size_t r = 0; r < R; ++r) acc[q][r] = Step::template chunk<Lanes>(acc[q][r], query, row[r]);
            }
        }
    }
};

// The reductions of a tile's Q * R accumulators, each its backend's own reduction. A backend may
// specialize this to reduce several accumulators at once with the same additions per lane.
template <class Lanes>
struct TileReduce {
    template <size_t N>
    static OSTREL_INLINE void reduce(const typename Lanes::Vector* acc, float* sums) {
        for (size_t k = 0; k < N; ++k) sums[k] = Lanes::reduce(acc[k]);
    }
};

// A finished Q x R tile (no tail) stored: row q of scores at out + q * stride. Each score is stored as
// it leaves its reduction, never copied through a wider load (a 4-byte store read back by an 8-byte
// load stalls store forwarding). A backend may specialize this to keep the scores in registers through
// the reduction and store whole rows of them.
template <class Lanes>
struct TileStore {
    template <size_t Q, size_t R>
    static OSTREL_INLINE void rows(const typename Lanes::Vector* acc, float* out, int64_t stride) {
        float sums[Q * R];
        TileReduce<Lanes>::template reduce<Q * R>(acc, sums);
        for (size_t q = 0; q < Q; ++q)
            for (size_t r = 0; r < R; ++r) store_score(out + static_cast<int64_t>(q) * stride + static_cast<int64_t>(r), sums[q * R + r]);
    }
};

// Whole groups of a table row's centroids computed one centroid per lane (each lane one centroid's
// chain of the same steps in the same order). A backend may specialize this; it returns how many
// leading centroids it filled (and offered to the best value, in centroid order), here none.
template <class Path>
struct TableColumns {
    template <class Step, class Best>
    static OSTREL_INLINE int32_t fill(const float*, int32_t, int32_t, const float*, float*, Best&) {
        return 0;
    }
};

// A tile's outputs: row q of the tile at out + q * stride, R scores side by side; a finished tile goes
// through TileStore (whole rows at once where the backend can). Exact integer tiles write int64_t or
// uint64_t scores the same way.
template <class Score>
struct TileOut {
    Score* out;
    int64_t stride;
    template <class V>
    OSTREL_INLINE void operator()(size_t q, size_t r, V v) const {
        out[static_cast<int64_t>(q) * stride + static_cast<int64_t>(r)] = static_cast<Score>(v);
    }
};
template <class Score>
TileOut(Score*, int64_t) -> TileOut<Score>;
template <class Emit>
struct StoresRows : std::is_same<Emit, TileOut<float>> {};

// Lambdas passed into the always-inlined tiles: inlined too (GCC otherwise calls them per score).
#define OSTREL_LAMBDA_INLINE __attribute__((always_inline))

// Prefetch into L2 of rows the tiles will read next, spread over the tiles that run before them so
// that their misses overlap arithmetic. Two uses: the next row block during the current block's
// passes (each query tile's pass over a block in L2 is compute bound, and without it the first pass
// over every block waited on memory: 64 queries x 100,000 rows of 784 floats, one thread, avx2:
// 1.29x the FMA bound without, 1.09x with), and the next query tile during the current pass (its
// queries otherwise come from L3 at the start of the pass: the search program's 2,000 queries
// against 83-row chunks of Fashion-MNIST, avx2: 22 ns per pair without).
struct BlockPrefetch {
    const char* rows = nullptr;  // first row
    int64_t row_stride_bytes = 0, row_count = 0, row_bytes = 0;
    int64_t per_tile = 0;  // cache lines per tile
    int64_t row = 0, offset = 0;
    BlockPrefetch() = default;
    template <class E>
    BlockPrefetch(const E* first, int64_t stride, int64_t count, int64_t bytes, int64_t tiles)
        : rows(reinterpret_cast<const char*>(first)),
          row_stride_bytes(stride * static_cast<int64_t>(sizeof(E))),
          row_count(count),
          row_bytes(bytes) {
        const int64_t lines = count * ((bytes + 63) / 64);
        per_tile = tiles > 0 ? (lines + tiles - 1) / tiles : 0;
    }
    // The row block after rows [.., end) of a call's row_count rows in blocks of `block`, spread over the
    // tiles of a pass over the current block (query_count / Q query tiles x block / R row groups); none
    // after the last block or when fewer than two query tiles pass over each block.
    template <class E>
    static BlockPrefetch next_block(const E* rows, int64_t row_stride, int64_t end, int64_t row_count, int64_t block,
                                    int64_t row_bytes, int64_t query_count, int64_t Q, int64_t R) {
        if (end >= row_count || query_count / Q < 2) return {};
        return BlockPrefetch(rows + end * row_stride, row_stride, row_count - end > block ? block : row_count - end,
                             row_bytes, query_count / Q * (block / R));
    }
    OSTREL_INLINE void step() {
        for (int64_t k = 0; k < per_tile && row < row_count; ++k) {
            __builtin_prefetch(rows + row * row_stride_bytes + offset, 0, 2);
            offset += 64;
            if (offset >= row_bytes) offset = 0, ++row;
        }
    }
};

template <class Path>
struct ManyDenseKernels {
    template <class L>
    using Shape = ManyShape<Path::kId, L::kLanes>;

    static constexpr int64_t kRowBlockBytes = 256 * 1024;

    // Q x R scores of length n (n > 2 or any n <= 7 on the 4-lane backend): emit(q, r, score(a[q], b[r]))
    // in q-major order, each score's tail finished before it is emitted. With `next` set, the R rows of the
    // following tile are prefetched one chunk per step, so their misses overlap this tile's arithmetic.
    template <class L, class Step, size_t Q, size_t R, class Emit, class E>
    static OSTREL_INLINE void score_tile(const float* const (&a)[Q], const E* const (&b)[R], int32_t n,
                                         const NotDeduced<E>* const* next, const Emit& emit) {
        constexpr int32_t kLanes = L::kLanes;
        float sums[Q * R];
        for (size_t k = 0; k < Q * R; ++k) sums[k] = 0.0f;
        int32_t i = 0;
        if (n >= kLanes) {
            const int32_t whole = n & ~(kLanes - 1);
            typename L::Vector acc[Q][R];
            for (size_t q = 0; q < Q; ++q)
                for (size_t r = 0; r < R; ++r) acc[q][r] = L::zero();
            TileChunks<L>::template run<Step, Q, R>(a, b, whole, next, acc);
            if constexpr (StoresRows<Emit>::value) {
                if (whole == n) {  // no tail: the scores go from the reduction straight to their rows
                    TileStore<L>::template rows<Q, R>(&acc[0][0], emit.out, emit.stride);
                    return;
                }
            }
            TileReduce<L>::template reduce<Q * R>(&acc[0][0], sums);
            i = whole;
        }
        for (size_t q = 0; q < Q; ++q)
            for (size_t r = 0; r < R; ++r) {
                float sum = sums[q * R + r];
                for (int32_t k = i; k < n; ++k) sum = Step::element(sum, a[q][k], widen_f32(b[r][k]));
                emit(q, r, sum);
            }
    }

    // Queries [i, i + K) x rows [row_begin, row_end): tiles of K x R, then the last rows one at a time;
    // the next next_query_count queries (from i + K) are prefetched meanwhile.
    template <class L, class Step, size_t K, class E>
    static OSTREL_INLINE void query_tiles(const float* queries, int64_t query_stride, int64_t i,
                                          int64_t next_query_count, const E* rows,
                                          int64_t row_stride, int64_t row_begin, int64_t row_end, int32_t length,
                                          float* out, int64_t out_stride, BlockPrefetch& prefetch) {
        constexpr size_t R = Shape<L>::kRows;
        const float* a[K];
        for (size_t q = 0; q < K; ++q) a[q] = queries + (i + static_cast<int64_t>(q)) * query_stride;
        BlockPrefetch next_queries;
        if (next_query_count > 0)
            next_queries = BlockPrefetch(queries + (i + static_cast<int64_t>(K)) * query_stride, query_stride,
                                         next_query_count, static_cast<int64_t>(length) * static_cast<int64_t>(sizeof(float)),
                                         (row_end - row_begin) / static_cast<int64_t>(R));
        int64_t j = row_begin;
        for (; row_end - j >= static_cast<int64_t>(R); j += static_cast<int64_t>(R)) {
            const E* b[R];
            for (size_t r = 0; r < R; ++r) b[r] = rows + (j + static_cast<int64_t>(r)) * row_stride;
            prefetch.step();
            next_queries.step();
            score_tile<L, Step, K, R>(a, b, length, nullptr, TileOut{out + i * out_stride + j, out_stride});
        }
        for (; j < row_end; ++j) {
            const E* b[1] = {rows + j * row_stride};
            float* const column_out = out + i * out_stride + j;
            score_tile<L, Step, K, 1>(a, b, length, nullptr, [column_out, out_stride](size_t q, size_t, float v) OSTREL_LAMBDA_INLINE {
                store_score(column_out + static_cast<int64_t>(q) * out_stride, v);
            });
        }
    }

    // The last count (< K + 1) queries from i in one tile of exactly count queries.
    template <class L, class Step, size_t K, class E>
    static OSTREL_INLINE void last_queries(const float* queries, int64_t query_stride, int64_t i, int64_t count,
                                           const E* rows, int64_t row_stride, int64_t row_begin, int64_t row_end,
                                           int32_t length, float* out, int64_t out_stride, BlockPrefetch& prefetch) {
        if (count == static_cast<int64_t>(K))
            query_tiles<L, Step, K>(queries, query_stride, i, 0, rows, row_stride, row_begin, row_end, length, out,
                                    out_stride, prefetch);
        else if constexpr (K > 1)
            last_queries<L, Step, K - 1>(queries, query_stride, i, count, rows, row_stride, row_begin, row_end, length,
                                         out, out_stride, prefetch);
    }

    // Scores of queries [0, query_count) x rows [row_begin, row_end) in tiles; out row q starts at out[q].
    // After whole query tiles, the rows are in L2 and the last queries run as one tile of their count;
    // fewer queries than a tile run one query at a time over S rows side by side.
    template <class L, class Step, size_t S, class E>
    static OSTREL_INLINE void score_row_block(const float* queries, int64_t query_stride, int64_t query_count,
                                              const E* rows, int64_t row_stride, int64_t row_begin, int64_t row_end,
                                              int32_t length, float* out, int64_t out_stride, BlockPrefetch& prefetch) {
        constexpr size_t Q = Shape<L>::kQueries;
        int64_t i = 0;
        for (; query_count - i >= static_cast<int64_t>(Q); i += static_cast<int64_t>(Q)) {
            const int64_t next = query_count - i - static_cast<int64_t>(Q);
            query_tiles<L, Step, Q>(queries, query_stride, i, next < static_cast<int64_t>(Q) ? next : static_cast<int64_t>(Q),
                                    rows, row_stride, row_begin, row_end, length, out, out_stride, prefetch);
        }
        if (i > 0) {
            if constexpr (Q > 1)
                last_queries<L, Step, Q - 1>(queries, query_stride, i, query_count - i, rows, row_stride, row_begin,
                                             row_end, length, out, out_stride, prefetch);
            return;
        }
        for (; i < query_count; ++i) {
            const E* const row_base = rows;
            one_query_rows<L, Step, S>(queries + i * query_stride, row_begin, row_end, length,
                                       [row_base, row_stride](int64_t j) OSTREL_LAMBDA_INLINE { return row_base + j * row_stride; },
                                       out + i * out_stride);
        }
    }

    // One query against rows [j, end) given by row(j): tiles of S rows side by side, then the last
    // (fewer than S) rows in one tile of their own count, so every remaining chain runs side by side
    // (5 rows as 4 + 1 would wait on two chain latencies). out[j] = score(query, row(j)).
    template <class L, class Step, size_t S, class RowAt>
    static OSTREL_INLINE void one_query_rows(const float* query, int64_t j, int64_t end, int32_t length,
                                             const RowAt& row, float* out) {
        for (; end - j >= static_cast<int64_t>(S); j += static_cast<int64_t>(S))
            rows_tile<L, Step, S>(query, j, length, row, out);
        if constexpr (S > 1) last_rows<L, Step, S - 1>(query, j, end - j, length, row, out);
    }

    template <class L, class Step, size_t K, class RowAt>
    static OSTREL_INLINE void rows_tile(const float* query, int64_t j, int32_t length, const RowAt& row, float* out) {
        using E = std::remove_cv_t<std::remove_pointer_t<decltype(row(j))>>;
        const float* a[1] = {query};
        const E* b[K];
        for (size_t r = 0; r < K; ++r) b[r] = row(j + static_cast<int64_t>(r));
        score_tile<L, Step, 1, K>(a, b, length, nullptr, TileOut{out + j, 0});
    }

    // count (< K + 1) rows from j in one tile of exactly count rows; nothing for count == 0.
    template <class L, class Step, size_t K, class RowAt>
    static OSTREL_INLINE void last_rows(const float* query, int64_t j, int64_t count, int32_t length, const RowAt& row,
                                        float* out) {
        if (count == static_cast<int64_t>(K))
            rows_tile<L, Step, K>(query, j, length, row, out);
        else if constexpr (K > 1)
            last_rows<L, Step, K - 1>(query, j, count, length, row, out);
    }

    template <class L, class Step, class E>
    static OSTREL_INLINE void score_many(const float* queries, int64_t query_stride, int64_t query_count,
                                         const E* rows, int64_t row_stride, int64_t row_count, int32_t length,
                                         float* out, int64_t out_stride) {
        constexpr int64_t Q = static_cast<int64_t>(Shape<L>::kQueries), R = static_cast<int64_t>(Shape<L>::kRows);
        const int64_t row_bytes = static_cast<int64_t>(length) * static_cast<int64_t>(sizeof(E));
        const int64_t block = row_bytes <= 0 ? row_count : kRowBlockBytes / row_bytes + 1;
        // Rows beyond the caches (more than a few row blocks): one query's rows one at a time, in order.
        const bool streaming = row_count * row_bytes > 4 * kRowBlockBytes;
        for (int64_t j = 0; j < row_count; j += block) {
            const int64_t end = row_count - j > block ? j + block : row_count;
            BlockPrefetch prefetch = BlockPrefetch::next_block(rows, row_stride, end, row_count, block, row_bytes, query_count, Q, R);
            if (streaming)
                score_row_block<L, Step, 1>(queries, query_stride, query_count, rows, row_stride, j, end, length, out,
                                            out_stride, prefetch);
            else
                score_row_block<L, Step, Shape<L>::kSingleRows>(queries, query_stride, query_count, rows, row_stride, j,
                                                                end, length, out, out_stride, prefetch);
        }
    }

    template <class Step, class E>
    static OSTREL_INLINE void dispatch_many(int32_t preferred_width, const float* queries, int64_t query_stride,
                                            int64_t query_count, const E* rows, int64_t row_stride,
                                            int64_t row_count, int32_t length, float* out, int64_t out_stride) {
        if (query_count <= 0 || row_count <= 0) return;
        switch (dispatch_width_index(preferred_width, length)) {
            case 0:
                for (int64_t i = 0; i < query_count; ++i)
                    for (int64_t j = 0; j < row_count; ++j)
                        store_score(out + i * out_stride + j, pair_order<typename Path::Lanes2, Step>(
                                                                  queries + i * query_stride, rows + j * row_stride));
                return;
            case 1:
                return score_many<typename Path::Lanes4, Step>(queries, query_stride, query_count, rows, row_stride,
                                                               row_count, length, out, out_stride);
            case 3:
                return score_many<typename Path::Lanes16, Step>(queries, query_stride, query_count, rows, row_stride,
                                                                row_count, length, out, out_stride);
            default:
                return score_many<typename Path::Lanes8, Step>(queries, query_stride, query_count, rows, row_stride,
                                                               row_count, length, out, out_stride);
        }
    }

    // One query against rows picked by ids, kSingleRows at a time; the next group's rows are prefetched
    // while this group computes, so several rows' misses are in flight.
    template <class L, class Step, class E>
    static OSTREL_INLINE void score_ids(const float* query, const E* rows, int64_t row_stride, const int64_t* ids,
                                        int64_t id_count, int32_t length, float* out) {
        constexpr size_t S = Shape<L>::kSingleRows;
        const float* a[1] = {query};
        int64_t k = 0;
        for (; id_count - k >= static_cast<int64_t>(S); k += static_cast<int64_t>(S)) {
            const E* b[S];
            const E* next[S];
            const bool more = id_count - k >= static_cast<int64_t>(2 * S);
            for (size_t r = 0; r < S; ++r) {
                b[r] = rows + ids[k + static_cast<int64_t>(r)] * row_stride;
                next[r] = more ? rows + ids[k + static_cast<int64_t>(S + r)] * row_stride : b[r];
            }
            float* const tile_out = out + k;
            score_tile<L, Step, 1, S>(a, b, length, next, [tile_out](size_t, size_t r, float v) OSTREL_LAMBDA_INLINE {
                store_score(tile_out + static_cast<int64_t>(r), v);
            });
        }
        last_rows<L, Step, S - 1>(
            query, k, id_count - k, length, [rows, row_stride, ids](int64_t j) OSTREL_LAMBDA_INLINE { return rows + ids[j] * row_stride; }, out);
    }

    template <class Step, class E>
    static OSTREL_INLINE void dispatch_ids(int32_t preferred_width, const float* query, const E* rows,
                                           int64_t row_stride, const int64_t* ids, int64_t id_count, int32_t length,
                                           float* out) {
        if (id_count <= 0) return;
        switch (dispatch_width_index(preferred_width, length)) {
            case 0:
                for (int64_t k = 0; k < id_count; ++k)
                    store_score(out + k, pair_order<typename Path::Lanes2, Step>(query, rows + ids[k] * row_stride));
                return;
            case 1:
                return score_ids<typename Path::Lanes4, Step>(query, rows, row_stride, ids, id_count, length, out);
            case 3:
                return score_ids<typename Path::Lanes16, Step>(query, rows, row_stride, ids, id_count, length, out);
            default:
                return score_ids<typename Path::Lanes8, Step>(query, rows, row_stride, ids, id_count, length, out);
        }
    }

    // The _many and _ids functions of a dense family (its Step): the rows of functions.def name them.
    template <class Step>
    static void many(int32_t preferred_width, const float* queries, int64_t query_stride, int64_t query_count,
                     const float* rows, int64_t row_stride, int64_t row_count, int32_t length, float* out,
                     int64_t out_stride) {
        dispatch_many<Step>(preferred_width, queries, query_stride, query_count, rows, row_stride, row_count, length,
                            out, out_stride);
    }
    template <class Step>
    static void ids(int32_t preferred_width, const float* query, const float* rows, int64_t row_stride,
                    const int64_t* ids, int64_t id_count, int32_t length, float* out) {
        dispatch_ids<Step>(preferred_width, query, rows, row_stride, ids, id_count, length, out);
    }

    // Float32 queries against rows of 16-bit elements E (F16, BF16): each score the float32 dispatcher's
    // on the query and the exactly widened row.
    template <template <class> class StepOf, class E>
    static void widened_many(int32_t preferred_width, const float* queries, int64_t query_stride, int64_t query_count,
                             const uint16_t* rows, int64_t row_stride, int64_t row_count, int32_t length, float* out,
                             int64_t out_stride) {
        dispatch_many<StepOf<Path>>(preferred_width, queries, query_stride, query_count,
                                    reinterpret_cast<const E*>(rows), row_stride, row_count, length, out, out_stride);
    }
    template <template <class> class StepOf, class E>
    static void widened_ids(int32_t preferred_width, const float* query, const uint16_t* rows, int64_t row_stride,
                            const int64_t* ids, int64_t id_count, int32_t length, float* out) {
        dispatch_ids<StepOf<Path>>(preferred_width, query, reinterpret_cast<const E*>(rows), row_stride, ids,
                                   id_count, length, out);
    }

    struct NoBest {
        static constexpr bool kStores = false;
        float best = 0.0f;
        void update(float) {}
    };
    struct Largest {
        static constexpr bool kStores = true;
        float best = -INFINITY;
        void update(float entry) {
            if (entry > best) best = entry;
        }
    };
    struct Smallest {
        static constexpr bool kStores = true;
        float best = INFINITY;
        void update(float entry) {
            if (entry < best) best = entry;
        }
    };

    // The builder's kernel call is score(centroid, query): the centroid is the first operand of every
    // step (fma(centroid, query, acc), centroid - query), so centroids take the tile's query side.
    template <class L, class Step, class Best>
    static OSTREL_INLINE void fill_table_row(const float* codebook, int32_t subvector_length, int32_t cluster_count,
                                             const float* query, float* row, Best& best) {
        constexpr size_t S = Shape<L>::kSingleRows;
        const float* b[1] = {query};
        // Entries come in centroid order; each group's are stored, then offered to the best value in
        // that order (a local best, so the row's stores cannot alias it).
        Best local = best;
        int32_t c = TableColumns<Path>::template fill<Step>(codebook, subvector_length, cluster_count, query, row, local);
        for (; cluster_count - c >= static_cast<int32_t>(S); c += static_cast<int32_t>(S)) {
            const float* a[S];
            for (size_t r = 0; r < S; ++r)
                a[r] = codebook + wrapping_mul_i32(c + static_cast<int32_t>(r), subvector_length);
            float* const tile_out = row + c;
            if constexpr (L::kLanes == 0) {
                for (size_t r = 0; r < S; ++r) {
                    const float v = pair_order<typename Path::Lanes2, Step>(a[r], query);
                    store_score(tile_out + r, v);
                    local.update(v);
                }
            } else {
                score_tile<L, Step, S, 1>(a, b, subvector_length, nullptr, [&local, tile_out](size_t q, size_t, float v) OSTREL_LAMBDA_INLINE {
                    store_score(tile_out + q, v);
                    local.update(v);
                });
            }
        }
        for (; c < cluster_count; ++c) {
            const float* a[1] = {codebook + wrapping_mul_i32(c, subvector_length)};
            float* const out = row + c;
            if constexpr (L::kLanes == 0) {
                const float v = pair_order<typename Path::Lanes2, Step>(a[0], query);
                store_score(out, v);
                local.update(v);
            } else {
                score_tile<L, Step, 1, 1>(a, b, subvector_length, nullptr, [&local, out](size_t, size_t, float v) OSTREL_LAMBDA_INLINE {
                    store_score(out, v);
                    local.update(v);
                });
            }
        }
        best = local;
    }

    // The pair order needs no lanes; it only borrows the row grouping.
    struct PairLanes {
        static constexpr int32_t kLanes = 0;
    };

    template <class L, class Step, class Best>
    static OSTREL_INLINE void fill_table(const float* const* codebooks, int32_t subspace_count,
                                         int32_t subvector_length, int32_t cluster_count, const float* query,
                                         float* partial_sums, float* best) {
        for (int32_t m = 0; m < subspace_count; ++m) {
            Best row_best;
            if (cluster_count > 0)
                fill_table_row<L, Step>(codebooks[m], subvector_length, cluster_count,
                                        query + wrapping_mul_i32(m, subvector_length),
                                        partial_sums + wrapping_mul_i32(m, cluster_count), row_best);
            if (Best::kStores) best[m] = row_best.best;
        }
    }

    template <class Step, class Best>
    static OSTREL_INLINE void dispatch_table(const float* const* codebooks, int32_t subspace_count,
                                             int32_t subvector_length, int32_t cluster_count, const float* query,
                                             float* partial_sums, float* best) {
        switch (dispatch_width_index(512, subvector_length)) {  // the builders' preferred width
            case 0:
                return fill_table<PairLanes, Step, Best>(codebooks, subspace_count, subvector_length, cluster_count,
                                                         query, partial_sums, best);
            case 1:
                return fill_table<typename Path::Lanes4, Step, Best>(codebooks, subspace_count, subvector_length,
                                                                     cluster_count, query, partial_sums, best);
            case 3:
                return fill_table<typename Path::Lanes16, Step, Best>(codebooks, subspace_count, subvector_length,
                                                                      cluster_count, query, partial_sums, best);
            default:
                return fill_table<typename Path::Lanes8, Step, Best>(codebooks, subspace_count, subvector_length,
                                                                     cluster_count, query, partial_sums, best);
        }
    }

    template <class Step, class Best>
    static OSTREL_INLINE void table_with_best(const float* const* codebooks, int32_t subspace_count,
                                              int32_t subvector_length, int32_t cluster_count, const float* query,
                                              float* partial_sums, float* best) {
        if (best == nullptr)
            dispatch_table<Step, NoBest>(codebooks, subspace_count, subvector_length, cluster_count, query,
                                         partial_sums, best);
        else
            dispatch_table<Step, Best>(codebooks, subspace_count, subvector_length, cluster_count, query, partial_sums,
                                       best);
    }

    static void partial_sums_dot_table(const float* const* codebooks, int32_t subspace_count, int32_t subvector_length,
                                       int32_t cluster_count, const float* query, float* partial_sums, float* best) {
        table_with_best<DotStep<Path>, Largest>(codebooks, subspace_count, subvector_length, cluster_count, query,
                                                partial_sums, best);
    }
    static void partial_sums_euclidean_table(const float* const* codebooks, int32_t subspace_count,
                                             int32_t subvector_length, int32_t cluster_count, const float* query,
                                             float* partial_sums, float* best) {
        table_with_best<SquaredDistanceStep<Path>, Smallest>(codebooks, subspace_count, subvector_length, cluster_count,
                                                             query, partial_sums, best);
    }
};

}  // namespace ostrel_simd::ext
