// Exact integer scores, written once over a path's 8-bit and bit backends (Path::Bytes, Path::Bits):
//   i8, u8 dot product and squared distance as int64_t: every product (or squared difference) exact,
//   summed in 32-bit lanes that are added into the int64_t total before any of them could overflow;
//   Hamming distance over packed bits as uint64_t: popcount(a ^ b) over the whole bytes, then the last
//   byte's first bits % 8 bits (its high bits: bit k of a vector is bit 7 - k % 8 of byte k / 8, numpy's
//   packbits order; the bits past `bits` are never counted).
// Integer sums are associative, so every path's lane layout and flush points give the same result; the
// backends differ only in how many elements a chunk holds and how they are widened.
// Lengths <= 0 give 0 and read nothing.
//
// Backend interface (Path::Bytes):
//   Wide, widen(const int8_t*), widen(const uint8_t*)  kBytes elements sign- or zero-extended to 16 bits
//   kMaskedLast, widen_first(p, count)               with masked loads: the first count < kBytes elements,
//                                                    zero lanes beyond (nothing past them is read)
//   kOverlapsLast (optional, true)                   widen_first reads the kBytes before p + count (the
//                                                    elements in the high lanes, the ones before p zeroed):
//                                                    vectors shorter than kBytes go element by element
//   Acc, zero(), dot(acc, a, b), l2(acc, a, b)       acc lane += products of whole Wide chunks (l2: the
//                                                    16-bit difference squared), kLaneTerms per lane
//   sum(acc)                                         the lanes' exact sum as int64_t
//   kRows, kQueries                                  a many-per-call tile: kQueries queries x kRows rows
// Backends with kDotUnsignedSigned (optional, true) load bytes as they are (Wide: kBytes bytes) and offer
//   dot_us(acc, u, s)                                acc lane += kLaneTerms products u[k] s[k] (u unsigned,
//                                                    s signed bytes)
//   flip(x), splat(v)                                x ^ 0x80 (u8 x as the i8 x - 128, i8 x as the u8 x + 128);
//                                                    every byte v
//   add_sums<N>(acc, out)                            out[k] += the lane sum of acc[k], k < N, for lane sums
//                                                    that fit in int32
//   and each 8-bit score is an exact identity over three such sums (AffineDot, AffineL2 below).
// Path::Bits: Wide, widen(p) (kBytes bytes as they are), kMaskedLast and widen_first likewise, Acc,
//   zero(), count(acc, a, b): popcount(a ^ b) into lanes holding at most kLaneMax, kLaneTerms bytes'
//   counts per lane per chunk; sum(acc) as uint64_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ext/orders/order_many_dense.h"
#include "internal/isa.h"

namespace ostrel_simd::ext {

// The largest |term| one element adds: products of two 8-bit values, squared 8-bit differences.
template <class E>
struct DotTerm {
    static constexpr int64_t kMax = sizeof(E) == 1 && static_cast<E>(-1) < 0 ? 128 * 128 : 255 * 255;
};

// Backends with kAddsSums (optional, true) offer add_sums<N>(acc, out): out[k] += the lane sum of
// acc[k], k < N, many at once, for accumulators whose lanes together hold at most kSumMax (the width of
// the lanes of their add tree).
template <class B, class = void>
struct AddsSums : std::false_type {};
template <class B>
struct AddsSums<B, std::void_t<decltype(B::kAddsSums)>> : std::bool_constant<B::kAddsSums> {};

template <class B, class = void>
struct OverlapsLast : std::false_type {};
template <class B>
struct OverlapsLast<B, std::void_t<decltype(B::kOverlapsLast)>> : std::bool_constant<B::kOverlapsLast> {};

template <class B, class = void>
struct DotsUnsignedSigned : std::false_type {};
template <class B>
struct DotsUnsignedSigned<B, std::void_t<decltype(B::kDotUnsignedSigned)>> : std::bool_constant<B::kDotUnsignedSigned> {};

// Backends with kVectorTotals (optional, true) keep the 64-bit totals of a one-run tile of 4 rows and
// an even count of queries in vectors (Totals: 8 of them, lane k % 8 of vector k / 8 for pair k = 4 q + r),
// for tiles whose scores go to rows of the output (TileOut):
//   sums_of<N>(acc, totals)                          total k = the lane sum of acc[k] (N a multiple of
//                                                    the backend's add tree)
//   store_rows<Q>(totals, out, stride)               total k at out[q * stride + r]
//   store_combined<Q>(totals, row_terms, query_terms, lanes, combine, out, stride)   (Path::Bytes)
//                                                    combine(total, row term, query term, lanes) of each
//                                                    pair, lane by lane, at out[q * stride + r]
template <class B, class = void>
struct VectorTotals : std::false_type {};
template <class B>
struct VectorTotals<B, std::void_t<decltype(B::kVectorTotals)>> : std::bool_constant<B::kVectorTotals> {};

// Widening backends with kL2ByNorms (optional, true) take many-per-call squared distances as the
// identity NormsL2 below: per pair the product sum alone, where the difference form subtracts first.
template <class B, class = void>
struct L2ByNorms : std::false_type {};
template <class B>
struct L2ByNorms<B, std::void_t<decltype(B::kL2ByNorms)>> : std::bool_constant<B::kL2ByNorms> {};

// The 8-bit scores from unsigned x signed byte products. Per chunk each query-row pair adds one product
// sum P = sum row_in * query_in, each row a sum R (row_term) and each query a sum Q (query_term), and
// combine gives the exact score; L counts the elements processed, the masked last chunk's zero lanes
// included (zero on both sides, they add nothing to P, and to R only what L takes back):
//   u8 dot   row_in r, query_in q - 128    P = q.r - 128 sum r   R = sum r (-128)       q.r = P - R
//   i8 dot   row_in r + 128, query_in q    P = q.r + 128 sum q   Q = sum 128 q          q.r = P - Q
//   u8 l2    as u8 dot                     R = sum r (r - 128) + r (-128) = sum r^2 - 256 sum r,
//            Q = sum q (q - 128) + 2 q 64 = sum q^2                |q - r|^2 = Q + R - 2 P
//   i8 l2    as i8 dot                     R = sum (r + 128) r + (r + 128)(-128) = sum r^2 - 128^2 L,
//            Q = sum (q + 128) q + 128 q = sum q^2 + 256 sum q     |q - r|^2 = Q + R + 128^2 L - 2 P
// Every per-element term of R and Q is at most 2 * 255 * 128 in magnitude, of P 255 * 128.
template <class B, class E>
struct AffineDot {
    static constexpr bool kSigned = static_cast<E>(-1) < 0;
    static OSTREL_INLINE typename B::Wide row_in(typename B::Wide r) { return kSigned ? B::flip(r) : r; }
    static OSTREL_INLINE typename B::Wide query_in(typename B::Wide q) { return kSigned ? q : B::flip(q); }
    static OSTREL_INLINE typename B::Acc row_term(typename B::Acc acc, typename B::Wide r, typename B::Wide) {
        return kSigned ? acc : B::dot_us(acc, r, B::splat(-128));
    }
    static OSTREL_INLINE typename B::Acc query_term(typename B::Acc acc, typename B::Wide q, typename B::Wide) {
        return kSigned ? B::dot_us(acc, B::splat(-128), q) : acc;
    }
    static OSTREL_INLINE typename B::Acc pair(typename B::Acc acc, typename B::Wide r_in, typename B::Wide q_in) {
        return B::dot_us(acc, r_in, q_in);
    }
    template <class T>
    static OSTREL_INLINE T combine(T p, T r, T q, T) { return kSigned ? p - q : p - r; }
};

template <class B, class E>
struct AffineL2 : AffineDot<B, E> {
    using AffineDot<B, E>::kSigned;
    static OSTREL_INLINE typename B::Acc row_term(typename B::Acc acc, typename B::Wide r, typename B::Wide r_in) {
        if constexpr (kSigned) return B::dot_us(B::dot_us(acc, r_in, r), r_in, B::splat(-128));
        return B::dot_us(B::dot_us(acc, r, B::flip(r)), r, B::splat(-128));
    }
    static OSTREL_INLINE typename B::Acc query_term(typename B::Acc acc, typename B::Wide q, typename B::Wide q_in) {
        if constexpr (kSigned) return B::dot_us(B::dot_us(acc, B::flip(q), q), B::splat(-128), q);
        return B::dot_us(B::dot_us(B::dot_us(acc, q, q_in), q, B::splat(64)), q, B::splat(64));
    }
    template <class T>
    static OSTREL_INLINE T combine(T p, T r, T q, T lanes) {
        return kSigned ? q + r + 128 * 128 * lanes - 2 * p : q + r - 2 * p;
    }
};

// The squared distance over widened products: P = sum q r, R = sum r^2, Q = sum q^2 (each term at most
// 255^2), |q - r|^2 = Q + R - 2 P. The last n % kBytes elements, where they are not a masked chunk, go
// one by one (the element_ forms).
template <class B, class E>
struct NormsL2 {
    static OSTREL_INLINE typename B::Wide row_in(typename B::Wide r) { return r; }
    static OSTREL_INLINE typename B::Wide query_in(typename B::Wide q) { return q; }
    static OSTREL_INLINE typename B::Acc row_term(typename B::Acc acc, typename B::Wide r, typename B::Wide) {
        return B::dot(acc, r, r);
    }
    static OSTREL_INLINE typename B::Acc query_term(typename B::Acc acc, typename B::Wide q, typename B::Wide) {
        return B::dot(acc, q, q);
    }
    static OSTREL_INLINE typename B::Acc pair(typename B::Acc acc, typename B::Wide r_in, typename B::Wide q_in) {
        return B::dot(acc, q_in, r_in);
    }
    template <class T>
    static OSTREL_INLINE T combine(T p, T r, T q, T) { return q + r - 2 * p; }
    static OSTREL_INLINE int64_t element_pair(E r, E q) { return static_cast<int64_t>(q) * static_cast<int64_t>(r); }
    static OSTREL_INLINE int64_t element_term(E x) { return static_cast<int64_t>(x) * static_cast<int64_t>(x); }
};

template <class Path, class E>
struct ExactDot {
    using B = typename Path::Bytes;
    using Elem = E;
    static constexpr int64_t kMaxTerm = DotTerm<E>::kMax;
    static constexpr int64_t kLaneMax = INT32_MAX;
    static constexpr bool kTerms = DotsUnsignedSigned<B>::value;
    using Affine = AffineDot<B, E>;
    static OSTREL_INLINE typename B::Acc chunk(typename B::Acc acc, typename B::Wide a, typename B::Wide b) {
        return B::dot(acc, a, b);
    }
    static OSTREL_INLINE int64_t element(E a, E b) { return static_cast<int64_t>(a) * static_cast<int64_t>(b); }
};

template <class Path, class E>
struct ExactL2 {
    using B = typename Path::Bytes;
    using Elem = E;
    static constexpr int64_t kMaxTerm = 255 * 255;
    static constexpr int64_t kLaneMax = INT32_MAX;
    static constexpr bool kTerms = DotsUnsignedSigned<B>::value || L2ByNorms<B>::value;
    using Affine = std::conditional_t<DotsUnsignedSigned<B>::value, AffineL2<B, E>, NormsL2<B, E>>;
    static OSTREL_INLINE typename B::Acc chunk(typename B::Acc acc, typename B::Wide a, typename B::Wide b) {
        return B::l2(acc, a, b);
    }
    static OSTREL_INLINE int64_t element(E a, E b) {
        const int64_t d = static_cast<int64_t>(a) - static_cast<int64_t>(b);
        return d * d;
    }
};

// Backends with Difference<E> (optional): a backend of this interface (Wide, widen, widen_first,
// kMaskedLast, Acc, zero, l2, sum, kBytes, kLaneTerms) for single-pair squared distances.
template <class B, class E, class = void>
struct HasDifference : std::false_type {};
template <class B, class E>
struct HasDifference<B, E, std::void_t<typename B::template Difference<E>>> : std::true_type {};

// The squared distance of single pairs on a Difference backend.
template <class Path, class E>
struct ExactL2ByDifference {
    using B = typename Path::Bytes::template Difference<E>;
    using Elem = E;
    static constexpr int64_t kMaxTerm = 255 * 255;
    static constexpr int64_t kLaneMax = INT32_MAX;
    static constexpr bool kTerms = false;
    static OSTREL_INLINE typename B::Acc chunk(typename B::Acc acc, typename B::Wide a, typename B::Wide b) {
        return B::l2(acc, a, b);
    }
    static OSTREL_INLINE int64_t element(E a, E b) { return ExactL2<Path, E>::element(a, b); }
};

// Hamming distance over whole bytes; the last partial byte is added by the caller.
template <class Path>
struct ExactHamming {
    using B = typename Path::Bits;
    using Elem = uint8_t;
    static constexpr int64_t kMaxTerm = 8;
    static constexpr int64_t kLaneMax = B::kLaneMax;
    static constexpr bool kTerms = false;
    static OSTREL_INLINE typename B::Acc chunk(typename B::Acc acc, typename B::Wide a, typename B::Wide b) {
        return B::count(acc, a, b);
    }
    static OSTREL_INLINE int64_t element(uint8_t a, uint8_t b) { return popcount_u8(a ^ b); }
    static OSTREL_INLINE int64_t popcount_u8(uint32_t x) {
        x = x - ((x >> 1) & 0x55u);
        x = (x & 0x33u) + ((x >> 2) & 0x33u);
        return static_cast<int64_t>((x + (x >> 4)) & 0x0fu);
    }
};

template <class Path>
struct ExactKernels {
    // Whether Step's scores are identities over product sums with per-row and per-query terms.
    template <class Step>
    static constexpr bool kTerms = Step::kTerms;

    // Chunks a lane can take before it must be added into the total (kLaneMax over the most one chunk
    // adds to it); with add_sums (kAddsSums) also few enough that a whole accumulator stays within its
    // tree's kSumMax. At least INT32_MAX: no flush (u64 lanes), one run for any length.
    template <class Step>
    static constexpr int64_t flush_chunks() {
        constexpr int64_t lane = Step::kLaneMax / (Step::kMaxTerm * Step::B::kLaneTerms);
        if constexpr (AddsSums<typename Step::B>::value) {
            constexpr int64_t whole = Step::B::kSumMax / (Step::kMaxTerm * Step::B::kBytes);
            return whole < lane ? whole : lane;
        } else {
            return lane;
        }
    }
    template <class Step>
    static constexpr int32_t kFlushChunks = flush_chunks<Step>() < INT32_MAX ? static_cast<int32_t>(flush_chunks<Step>()) : INT32_MAX;

    // Q x R sums of length n: emit(q, r, total) for a[q] against b[r], each exact.
    template <class Step, size_t Q, size_t R, class Emit>
    static OSTREL_INLINE void tile(const typename Step::Elem* const (&a)[Q], const typename Step::Elem* const (&b)[R],
                                   int32_t n, const Emit& emit) {
        tile_given<Step, Q, R, false, false>(a, b, n, nullptr, nullptr, emit);
    }
    // The same with the row terms (kRowsGiven) or query terms (kQueriesGiven) of unsigned x signed
    // backends given: row_terms[r], query_terms[q]. Other backends have no terms and ignore them.
    template <class Step, size_t Q, size_t R, bool kRowsGiven, bool kQueriesGiven, class Emit>
    static OSTREL_INLINE void tile_given(const typename Step::Elem* const (&a)[Q],
                                         const typename Step::Elem* const (&b)[R], int32_t n,
                                         const int64_t* row_terms, const int64_t* query_terms, const Emit& emit) {
        if constexpr (kTerms<Step>)
            affine_tile<Step, Q, R, !kRowsGiven, !kQueriesGiven>(a, b, n, row_terms, query_terms, emit);
        else
            widened_tile<Step, Q, R>(a, b, n, emit);
    }
    // The chunks of n in runs of at most kRun: visit(from, chunks, tail) per run, for chunks whole
    // chunks from element from and then, with kMasked and when tail > 0, the last tail < kChunk elements
    // as one masked chunk in the same run. Returns where the runs end (n, or without kMasked the last
    // whole chunk's end: the caller's element loop takes the rest) and the lanes processed, the masked
    // chunk counted whole.
    struct RunsDone {
        int32_t end;
        int64_t lanes;
    };
    template <int32_t kChunk, int32_t kRun, bool kMasked, class Visit>
    static OSTREL_INLINE RunsDone chunk_runs(int32_t n, const Visit& visit) {
        if constexpr (kRun >= INT32_MAX / kChunk) {  // one run takes any int32 length: no run loop
            const int32_t chunks = n / kChunk, tail = kMasked ? n % kChunk : 0;
            if (chunks > 0 || tail > 0) visit(0, chunks, tail);
            return {kMasked ? n : chunks * kChunk, static_cast<int64_t>(chunks) * kChunk + (tail > 0 ? kChunk : 0)};
        }
        int64_t lanes = 0;
        int32_t i = 0;
        while (n - i >= kChunk || (kMasked && i < n)) {
            const int32_t whole = (n - i) / kChunk;
            const int32_t chunks = whole < kRun ? whole : kRun;
            const int32_t rest = n - i - chunks * kChunk;
            const int32_t tail = kMasked && chunks < kRun && rest < kChunk ? rest : 0;
            visit(i, chunks, tail);
            lanes += static_cast<int64_t>(chunks) * kChunk + (tail > 0 ? kChunk : 0);
            if (tail > 0) return {n, lanes};
            i += chunks * kChunk;
        }
        return {i, lanes};
    }

    // Whether B takes the last n % kBytes elements of vectors of n as a masked chunk; where not, the
    // callers' element loops take them (kElementTail: the loops may run).
    template <class B>
    static OSTREL_INLINE bool masks_last(int32_t n) {
        return B::kMaskedLast && (!OverlapsLast<B>::value || n >= B::kBytes);
    }
    template <class B>
    static constexpr bool kElementTail = !B::kMaskedLast || OverlapsLast<B>::value;

    // Chunk c of a run from element from (< n: no overflow), whole or (kMasked) its first tail elements.
    template <class B, bool kMasked, class E>
    static OSTREL_INLINE typename B::Wide load_chunk(const E* p, int32_t from, int32_t c, int32_t tail) {
        const E* const at = p + from + c * B::kBytes;
        if constexpr (kMasked) return B::widen_first(at, tail);
        return B::widen(at);
    }

    template <class Step, size_t Q, size_t R, class Emit>
    static OSTREL_INLINE void widened_tile(const typename Step::Elem* const (&a)[Q],
                                           const typename Step::Elem* const (&b)[R], int32_t n, const Emit& emit) {
        using B = typename Step::B;
        // Backends with masked loads take the last n % kBytes elements as one more chunk of the last run,
        // whose other lanes are zero on both sides (a zero term); the others leave them to the element loop.
        // Overlapping last chunks (kOverlapsLast) serve the identities' tiles only: here the masked step
        // made GCC count the chunk loop apart, 2.7 cycles a chunk for 2 (types/dot_u8/avx2).
        constexpr bool kMaskedTail = B::kMaskedLast && !OverlapsLast<B>::value;
        const auto run = [&a, &b](int32_t from, int32_t chunks, int32_t tail, const auto& sums) OSTREL_LAMBDA_INLINE {
            typename B::Acc acc[Q][R];
            zero_all<B>(acc);
            const auto step = [&](int32_t c, auto masked) OSTREL_LAMBDA_INLINE {
                constexpr bool kMasked = decltype(masked)::value;
                typename B::Wide row[R];
                for (size_t r = 0; r < R; ++r) row[r] = load_chunk<B, kMasked>(b[r], from, c, tail);
                for (size_t q = 0; q < Q; ++q) {
                    const typename B::Wide query = load_chunk<B, kMasked>(a[q], from, c, tail);
                    for (size_t r = 0; r < R; ++r) acc[q][r] = Step::chunk(acc[q][r], query, row[r]);
                }
            };
            for (int32_t c = 0; c < chunks; ++c) step(c, std::false_type{});
            if constexpr (kMaskedTail)
                if (tail > 0) step(chunks, std::true_type{});
            sums(acc);
        };
        // One run on a backend that keeps the totals in vectors: from the add tree to the rows' stores.
        if constexpr (kRowsFromVectors<B, Q, R, Emit>) {
            if (n <= static_cast<int64_t>(kFlushChunks<Step>) * B::kBytes) {
                typename B::Totals totals[Q * R / 8];
                one_run_totals<B, Q, R>(n, run, totals);
                B::template store_rows<Q>(totals, emit.out, emit.stride);
                return;
            }
        }
        int64_t total[Q][R] = {};
        const int32_t end = chunk_runs<B::kBytes, kFlushChunks<Step>, kMaskedTail>(n, [&](int32_t from, int32_t chunks, int32_t tail) OSTREL_LAMBDA_INLINE {
            run(from, chunks, tail, [&total](const typename B::Acc(&acc)[Q][R]) OSTREL_LAMBDA_INLINE {
                add_sums<B>(total, acc);
            });
        }).end;
        for (size_t q = 0; q < Q; ++q)
            for (size_t r = 0; r < R; ++r) {
                int64_t t = total[q][r];
                for (int32_t k = end; k < n; ++k) t += Step::element(a[q][k], b[r][k]);
                emit(q, r, t);
            }
    }

    // ---- Identities over product sums (AffineDot, AffineL2, NormsL2) -------------------------------
    // Runs short enough that even an accumulator's whole lane sum fits in int32 (a row or query term
    // adds at most 2 * 255 * 128 per element), the last chunk masked where the backend can; elsewhere
    // the elements from the returned end on are left to the caller.
    static constexpr int32_t kAffineRun = static_cast<int32_t>(INT32_MAX / (2 * 255 * 128));  // elements
    template <class Step, class Visit>
    static OSTREL_INLINE RunsDone affine_runs(int32_t n, const Visit& visit) {
        constexpr int32_t kChunk = Step::B::kBytes;
        constexpr int32_t kRun = kAffineRun / kChunk;
        if (masks_last<typename Step::B>(n)) return chunk_runs<kChunk, kRun, Step::B::kMaskedLast>(n, visit);
        return chunk_runs<kChunk, kRun, false>(n, visit);
    }

    // The row terms (kRow) or query terms of N vectors, for rows and queries that serve many tiles:
    // out[v] for p[v]. N chains side by side: one chain waits on the product instruction's latency
    // (a u8 row block's terms took 15 % of types_many/dot_u8/avx512vnni one row at a time).
    template <class Step, bool kRow, size_t N>
    static OSTREL_INLINE void affine_terms(const typename Step::Elem* const (&p)[N], int32_t n, int64_t* out) {
        using B = typename Step::B;
        using Affine = typename Step::Affine;
        int64_t total[N] = {};
        const int32_t end = affine_runs<Step>(n, [&p, &total](int32_t from, int32_t chunks, int32_t tail) OSTREL_LAMBDA_INLINE {
            typename B::Acc acc[N];
            for (size_t v = 0; v < N; ++v) acc[v] = B::zero();
            const auto step = [&acc](size_t v, typename B::Wide x) OSTREL_LAMBDA_INLINE {
                acc[v] = kRow ? Affine::row_term(acc[v], x, Affine::row_in(x)) : Affine::query_term(acc[v], x, Affine::query_in(x));
            };
            for (int32_t c = 0; c < chunks; ++c)
                for (size_t v = 0; v < N; ++v) step(v, load_chunk<B, false>(p[v], from, c, tail));
            if constexpr (B::kMaskedLast)
                if (tail > 0)
                    for (size_t v = 0; v < N; ++v) step(v, load_chunk<B, true>(p[v], from, chunks, tail));
            for (size_t v = 0; v < N; ++v) total[v] += B::sum(acc[v]);
        }).end;
        for (size_t v = 0; v < N; ++v) {
            if constexpr (kElementTail<B>)
                for (int32_t k = end; k < n; ++k) total[v] += Affine::element_term(p[v][k]);
            out[v] = total[v];
        }
    }
    template <class Step, bool kRow>
    static OSTREL_INLINE int64_t affine_term(const typename Step::Elem* p, int32_t n) {
        const typename Step::Elem* const one[1] = {p};
        int64_t term = 0;
        affine_terms<Step, kRow, 1>(one, n, &term);
        return term;
    }

    // A tile's vectors as one run (the caller knows they take one) of run(from, chunks, tail, pair_sums),
    // its pair sums straight from the add tree into totals (zero when n <= 0: no run).
    template <class B, size_t Q, size_t R, class Run>
    static OSTREL_INLINE RunsDone one_run_totals(int32_t n, const Run& run, typename B::Totals (&totals)[Q * R / 8]) {
        for (auto& t : totals) t = typename B::Totals{};
        return chunk_runs<B::kBytes, INT32_MAX, true>(n, [&](int32_t from, int32_t chunks, int32_t tail) OSTREL_LAMBDA_INLINE {
            run(from, chunks, tail, [&totals](const typename B::Acc(&acc)[Q][R]) OSTREL_LAMBDA_INLINE {
                B::template sums_of<Q * R>(&acc[0][0], totals);
            });
        });
    }
    template <class B, size_t Q, size_t R, class Emit>
    static constexpr bool kRowsFromVectors =
        VectorTotals<B>::value && R == 4 && Q % 2 == 0 && !kElementTail<B> &&
        (std::is_same_v<Emit, TileOut<int64_t>> || std::is_same_v<Emit, TileOut<uint64_t>>);

    // Q x R scores from one product sum per pair and chunk (vpdpbusd-like, or the widened products of
    // NormsL2); the row terms (kRowTerms) and query terms (kQueryTerms) in the same pass, or given
    // (row_given[r], query_given[q]).
    template <class Step, size_t Q, size_t R, bool kRowTerms, bool kQueryTerms, class Emit>
    static OSTREL_INLINE void affine_tile(const typename Step::Elem* const (&a)[Q],
                                          const typename Step::Elem* const (&b)[R], int32_t n,
                                          const int64_t* row_given, const int64_t* query_given, const Emit& emit) {
        using B = typename Step::B;
        using Affine = typename Step::Affine;
        int64_t row[R] = {}, query[Q] = {};
        // One run's chunks: the pair accumulators go to pair_sums(acc), the terms' sums into row, query.
        const auto run = [&](int32_t from, int32_t chunks, int32_t tail, const auto& pair_sums) OSTREL_LAMBDA_INLINE {
            typename B::Acc pair_acc[Q][R], row_acc[R], query_acc[Q];
            zero_all<B>(pair_acc);
            for (size_t r = 0; r < R; ++r) row_acc[r] = B::zero();
            for (size_t q = 0; q < Q; ++q) query_acc[q] = B::zero();
            const auto step = [&](int32_t c, auto masked) OSTREL_LAMBDA_INLINE {
                constexpr bool kMasked = decltype(masked)::value;
                typename B::Wide row_in[R];
                for (size_t r = 0; r < R; ++r) {
                    const typename B::Wide x = load_chunk<B, kMasked>(b[r], from, c, tail);
                    row_in[r] = Affine::row_in(x);
                    if constexpr (kRowTerms) row_acc[r] = Affine::row_term(row_acc[r], x, row_in[r]);
                }
                for (size_t q = 0; q < Q; ++q) {
                    const typename B::Wide x = load_chunk<B, kMasked>(a[q], from, c, tail);
                    const typename B::Wide query_in = Affine::query_in(x);
                    if constexpr (kQueryTerms) query_acc[q] = Affine::query_term(query_acc[q], x, query_in);
                    for (size_t r = 0; r < R; ++r) pair_acc[q][r] = Affine::pair(pair_acc[q][r], row_in[r], query_in);
                }
            };
            // The whole chunks, then the masked one: each loop with a load of one kind.
            for (int32_t c = 0; c < chunks; ++c) step(c, std::false_type{});
            if constexpr (B::kMaskedLast)
                if (tail > 0) step(chunks, std::true_type{});
            pair_sums(pair_acc);
            if constexpr (kRowTerms)
                for (size_t r = 0; r < R; ++r) row[r] += B::sum(row_acc[r]);
            if constexpr (kQueryTerms)
                for (size_t q = 0; q < Q; ++q) query[q] += B::sum(query_acc[q]);
        };
        // Vectors of one run, on backends that keep the totals in vectors: the sums straight from the
        // add tree to the combine and the rows' stores (no totals carried through a run loop, which
        // would take registers from the chunk loop).
        if constexpr (kRowsFromVectors<B, Q, R, Emit> && !kRowTerms && !kQueryTerms) {
            if (n <= kAffineRun / B::kBytes * B::kBytes) {  // one run
                typename B::Totals sums[Q * R / 8];
                const RunsDone done = one_run_totals<B, Q, R>(n, run, sums);
                const auto combine = [](auto p, auto r, auto q, auto lanes) OSTREL_LAMBDA_INLINE {
                    return Affine::combine(p, r, q, lanes);
                };
                B::template store_combined<Q>(sums, row_given, query_given, done.lanes, combine, emit.out, emit.stride);
                return;
            }
        }
        int64_t pair[Q][R] = {};
        const RunsDone done = affine_runs<Step>(n, [&](int32_t from, int32_t chunks, int32_t tail) OSTREL_LAMBDA_INLINE {
            run(from, chunks, tail, [&pair](const typename B::Acc(&acc)[Q][R]) OSTREL_LAMBDA_INLINE {
                add_sums<B>(pair, acc);
            });
        });
        if constexpr (kElementTail<B>)
            for (int32_t k = done.end; k < n; ++k) {
                for (size_t r = 0; r < R; ++r)
                    if constexpr (kRowTerms) row[r] += Affine::element_term(b[r][k]);
                for (size_t q = 0; q < Q; ++q) {
                    if constexpr (kQueryTerms) query[q] += Affine::element_term(a[q][k]);
                    for (size_t r = 0; r < R; ++r) pair[q][r] += Affine::element_pair(b[r][k], a[q][k]);
                }
            }
        for (size_t q = 0; q < Q; ++q)
            for (size_t r = 0; r < R; ++r)
                emit(q, r, Affine::combine(pair[q][r], kRowTerms ? row[r] : row_given[r],
                                           kQueryTerms ? query[q] : query_given[q], done.lanes));
    }

    // A tile's accumulators set to zero, and added (each one's exact sum) into the tile's totals.
    template <class B, size_t Q, size_t R>
    static OSTREL_INLINE void zero_all(typename B::Acc (&acc)[Q][R]) {
        for (size_t q = 0; q < Q; ++q)
            for (size_t r = 0; r < R; ++r) acc[q][r] = B::zero();
    }
    template <class B, size_t Q, size_t R>
    static OSTREL_INLINE void add_sums(int64_t (&total)[Q][R], const typename B::Acc (&acc)[Q][R]) {
        if constexpr (AddsSums<B>::value) {
            B::template add_sums<Q * R>(&acc[0][0], &total[0][0]);
        } else {
            for (size_t q = 0; q < Q; ++q)
                for (size_t r = 0; r < R; ++r) total[q][r] += static_cast<int64_t>(B::sum(acc[q][r]));
        }
    }

    template <class Step>
    static OSTREL_INLINE int64_t single(const typename Step::Elem* a, const typename Step::Elem* b, int32_t n) {
        const typename Step::Elem* x[1] = {a};
        const typename Step::Elem* y[1] = {b};
        int64_t result = 0;
        tile<Step, 1, 1>(x, y, n, [&result](size_t, size_t, int64_t t) { result = t; });
        return result;
    }

    // Rows side by side for one query: each query chunk serves kRows rows (Path::Bytes::kRows). With
    // kRowsGiven the rows' terms are row_terms[0, count) (unsigned x signed backends only).
    template <class Step, bool kRowsGiven, class Out, class RowAt>
    static OSTREL_INLINE void one_query(const typename Step::Elem* query, int64_t count, int32_t n, const RowAt& row,
                                        const int64_t* row_terms, Out* out) {
        constexpr size_t R = Step::B::kRows;
        const typename Step::Elem* a[1] = {query};
        int64_t query_term = 0;
        if constexpr (kTerms<Step>) query_term = affine_term<Step, false>(query, n);
        int64_t j = 0;
        for (; count - j >= static_cast<int64_t>(R); j += static_cast<int64_t>(R)) {
            const typename Step::Elem* b[R];
            for (size_t r = 0; r < R; ++r) b[r] = row(j + static_cast<int64_t>(r));
            Out* const tile_out = out + j;
            tile_given<Step, 1, R, kRowsGiven, true>(a, b, n, terms_at(row_terms, j), &query_term,
                                                     [tile_out](size_t, size_t r, int64_t t) OSTREL_LAMBDA_INLINE {
                                                         tile_out[r] = static_cast<Out>(t);
                                                     });
        }
        for (; j < count; ++j) {
            const typename Step::Elem* b[1] = {row(j)};
            Out* const one_out = out + j;
            tile_given<Step, 1, 1, kRowsGiven, true>(a, b, n, terms_at(row_terms, j), &query_term,
                                                     [one_out](size_t, size_t, int64_t t) OSTREL_LAMBDA_INLINE {
                                                         *one_out = static_cast<Out>(t);
                                                     });
        }
    }

    static OSTREL_INLINE const int64_t* terms_at(const int64_t* terms, int64_t j) {
        return terms == nullptr ? nullptr : terms + j;
    }

    static constexpr int64_t kRowBlockBytes = 256 * 1024;
    // Unsigned x signed backends keep each block's row terms on the stack: at most this many rows.
    static constexpr int64_t kTermBlockRows = 512;

    // Rows in blocks of about kRowBlockBytes that stay in L2 while every query passes over them, the next
    // block prefetched during the query tiles' passes when several pass over each; with identity
    // backends each row's term is computed once per block, each query's once per block and query tile.
    template <class Step, class Out>
    static OSTREL_INLINE void many(const typename Step::Elem* queries, int64_t query_stride, int64_t query_count,
                                   const typename Step::Elem* rows, int64_t row_stride, int64_t row_count, int32_t n,
                                   Out* out, int64_t out_stride) {
        if (query_count <= 0 || row_count <= 0) return;
        int64_t block = n <= 0 ? row_count : kRowBlockBytes / n + 1;
        if constexpr (kTerms<Step>) block = block < kTermBlockRows ? block : kTermBlockRows;
        int64_t terms[kTerms<Step> ? kTermBlockRows : 1];
        int64_t* const row_terms = kTerms<Step> ? terms : nullptr;
        constexpr int64_t Q = static_cast<int64_t>(Step::B::kQueries), R = static_cast<int64_t>(Step::B::kRows);
        for (int64_t j = 0; j < row_count; j += block) {
            const int64_t count = row_count - j > block ? block : row_count - j;
            const typename Step::Elem* const block_rows = rows + j * row_stride;
            // Stepped by the query tiles' row groups (Q > 1 only).
            BlockPrefetch prefetch = BlockPrefetch::next_block(
                rows, row_stride, j + count, row_count, block,
                static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(typename Step::Elem)), query_count, Q, R);
            if constexpr (kTerms<Step>) {
                int64_t k = 0;
                for (; count - k >= R; k += R) {
                    const typename Step::Elem* b[Step::B::kRows];
                    for (int64_t r = 0; r < R; ++r) b[r] = block_rows + (k + r) * row_stride;
                    affine_terms<Step, true, Step::B::kRows>(b, n, row_terms + k);
                }
                for (; k < count; ++k) row_terms[k] = affine_term<Step, true>(block_rows + k * row_stride, n);
            }
            int64_t i = 0;
            if constexpr (Q > 1)
                for (; query_count - i >= Q; i += Q)
                    query_block<Step>(queries + i * query_stride, query_stride, block_rows, row_stride, count, n,
                                      row_terms, out + i * out_stride + j, out_stride, prefetch);
            for (; i < query_count; ++i)
                one_query<Step, true>(queries + i * query_stride, count, n,
                                      [block_rows, row_stride](int64_t k) OSTREL_LAMBDA_INLINE { return block_rows + k * row_stride; },
                                      row_terms, out + i * out_stride + j);
        }
    }

    // kQueries queries x kRows rows per tile: each widened row chunk serves every query of the tile, so
    // the widening (two shuffle-port uops per zmm on Zen 4) is shared instead of repeated per query.
    template <class Step, class Out>
    static OSTREL_INLINE void query_block(const typename Step::Elem* queries, int64_t query_stride,
                                          const typename Step::Elem* rows, int64_t row_stride, int64_t count,
                                          int32_t n, const int64_t* row_terms, Out* out, int64_t out_stride,
                                          BlockPrefetch& prefetch) {
        constexpr size_t Q = Step::B::kQueries, R = Step::B::kRows;
        const typename Step::Elem* a[Q];
        int64_t query_terms[Q] = {};
        for (size_t q = 0; q < Q; ++q) a[q] = queries + static_cast<int64_t>(q) * query_stride;
        if constexpr (kTerms<Step>) affine_terms<Step, false, Q>(a, n, query_terms);
        int64_t j = 0;
        for (; count - j >= static_cast<int64_t>(R); j += static_cast<int64_t>(R)) {
            const typename Step::Elem* b[R];
            for (size_t r = 0; r < R; ++r) b[r] = rows + (j + static_cast<int64_t>(r)) * row_stride;
            prefetch.step();
            tile_given<Step, Q, R, true, true>(a, b, n, terms_at(row_terms, j), query_terms, TileOut{out + j, out_stride});
        }
        for (; j < count; ++j) {
            const typename Step::Elem* b[1] = {rows + j * row_stride};
            tile_given<Step, Q, 1, true, true>(a, b, n, terms_at(row_terms, j), query_terms, TileOut{out + j, out_stride});
        }
    }

    template <class Step, class Out>
    static OSTREL_INLINE void ids(const typename Step::Elem* query, const typename Step::Elem* rows, int64_t row_stride,
                                  const int64_t* ids, int64_t id_count, int32_t n, Out* out) {
        if (id_count <= 0) return;
        one_query<Step, false>(query, id_count, n,
                               [rows, row_stride, ids](int64_t k) OSTREL_LAMBDA_INLINE { return rows + ids[k] * row_stride; },
                               nullptr, out);
    }

    // ---- The exported forms -------------------------------------------------------------------------

    template <template <class, class> class StepOf, class E>
    static int64_t single_form(const E* a, int32_t a_offset, const E* b, int32_t b_offset, int32_t length) {
        if constexpr (std::is_same_v<StepOf<Path, E>, ExactL2<Path, E>> && HasDifference<typename Path::Bytes, E>::value)
            return single<ExactL2ByDifference<Path, E>>(a + a_offset, b + b_offset, length);
        else
            return single<StepOf<Path, E>>(a + a_offset, b + b_offset, length);
    }
    template <template <class, class> class StepOf, class E>
    static void many_form(const E* queries, int64_t query_stride, int64_t query_count, const E* rows,
                          int64_t row_stride, int64_t row_count, int32_t length, int64_t* out, int64_t out_stride) {
        many<StepOf<Path, E>>(queries, query_stride, query_count, rows, row_stride, row_count, length, out, out_stride);
    }
    template <template <class, class> class StepOf, class E>
    static void ids_form(const E* query, const E* rows, int64_t row_stride, const int64_t* ids_, int64_t id_count,
                         int32_t length, int64_t* out) {
        ids<StepOf<Path, E>>(query, rows, row_stride, ids_, id_count, length, out);
    }

    // Bits: whole bytes through the order, then the last partial byte's high bits % 8 bits.
    static OSTREL_INLINE uint64_t last_bits(uint8_t a, uint8_t b, int32_t bits) {
        const uint32_t keep = (0xff00u >> (bits & 7)) & 0xffu;
        return static_cast<uint64_t>(ExactHamming<Path>::popcount_u8((a ^ b) & keep));
    }
    static uint64_t hamming(const uint8_t* a, int32_t a_offset, const uint8_t* b, int32_t b_offset, int32_t bits) {
        if (bits <= 0) return 0;
        a += a_offset;
        b += b_offset;
        const int32_t bytes = bits >> 3;
        uint64_t d = static_cast<uint64_t>(single<ExactHamming<Path>>(a, b, bytes));
        if ((bits & 7) != 0) d += last_bits(a[bytes], b[bytes], bits);
        return d;
    }
    static void hamming_many(const uint8_t* queries, int64_t query_stride, int64_t query_count, const uint8_t* rows,
                             int64_t row_stride, int64_t row_count, int32_t bits, uint64_t* out, int64_t out_stride) {
        const int32_t bytes = bits > 0 ? bits >> 3 : 0;  // no bits: every output 0 from the order
        many<ExactHamming<Path>>(queries, query_stride, query_count, rows, row_stride, row_count, bytes, out,
                                 out_stride);
        if (bits <= 0 || (bits & 7) == 0) return;
        for (int64_t i = 0; i < query_count; ++i)
            for (int64_t j = 0; j < row_count; ++j)
                out[i * out_stride + j] +=
                    last_bits(queries[i * query_stride + bytes], rows[j * row_stride + bytes], bits);
    }
    static void hamming_ids(const uint8_t* query, const uint8_t* rows, int64_t row_stride, const int64_t* ids_,
                            int64_t id_count, int32_t bits, uint64_t* out) {
        const int32_t bytes = bits > 0 ? bits >> 3 : 0;
        ids<ExactHamming<Path>>(query, rows, row_stride, ids_, id_count, bytes, out);
        if (bits <= 0 || (bits & 7) == 0) return;
        for (int64_t k = 0; k < id_count; ++k) out[k] += last_bits(query[bytes], rows[ids_[k] * row_stride + bytes], bits);
    }
};

}  // namespace ostrel_simd::ext
