// What a host builds for the bulk scorer: 16-bit tables with one shared step, and code blocks of 32
// neighbours. These run in the module itself (no library function does this).
#include <algorithm>
#include <cmath>
#include <limits>

#include "arrays.h"
#include "module.h"
#include "typed.h"

namespace ostrel_py {
namespace {

// Per row m: entry c is stored as round((P[m][c] - min_m) / delta) with delta = R / L, R the largest
// row range and L = floor(65535 / M), so every entry is <= L and no sum over M subspaces saturates;
// base = sum of the row minima (accumulated in double, then rounded once). v = S * delta + base then
// approximates the float table's sum within M * delta / 2 plus float rounding.
py::tuple quantize_tables(const ArrayArg<float>& table) {
    const In<float> t = take<float>(table, "table", 2);
    const int64_t subspaces = t.dim(0), clusters = t.dim(1);
    if (subspaces < 1 || subspaces > 65535)
        throw py::value_error("table: 1 .. 65535 rows (subspaces) are needed, got " + std::to_string(subspaces));
    if (clusters < 1 || clusters > 256)
        throw py::value_error("table: 1 .. 256 columns (centroids) are needed, got " + std::to_string(clusters));
    for (int64_t i = 0; i < subspaces * clusters; ++i)
        if (!std::isfinite(t.data[i]))
            throw py::value_error("table: entry [" + std::to_string(i / clusters) + ", " + std::to_string(i % clusters) +
                                  "] is not finite");
    py::array_t<uint16_t> out({subspaces, int64_t{256}});
    uint16_t* q = out.mutable_data();
    float delta = 1.0f, base = 0.0f;
    const char* overflow = nullptr;  // what does not fit a float, when something does not
    {
        py::gil_scoped_release nogil;
        const long levels = 65535 / subspaces;
        auto row_min = [&](int64_t m) {
            float lo = t.data[m * clusters];
            for (int64_t c = 1; c < clusters; ++c) lo = std::fmin(lo, t.data[m * clusters + c]);
            return lo;
        };
        float range = 0.0f;
        double minima = 0.0;
        for (int64_t m = 0; m < subspaces; ++m) {
            const float lo = row_min(m);
            for (int64_t c = 0; c < clusters; ++c) range = std::fmax(range, t.data[m * clusters + c] - lo);
            minima += lo;
        }
        base = static_cast<float>(minima);
        if (!std::isfinite(range) || !std::isfinite(base)) {
            overflow = !std::isfinite(range) ? "a row's range (largest minus smallest entry) overflows float32"
                                             : "the sum of the row minima overflows float32";
        } else {
            // A range below levels * 2^-150 would give delta = 0: the smallest subnormal step then
            // holds it exactly, every entry below levels / 2.
            delta = range > 0.0f ? std::max(range / static_cast<float>(levels), std::numeric_limits<float>::denorm_min())
                                 : 1.0f;
        }
        for (int64_t m = 0; m < subspaces && overflow == nullptr; ++m) {
            const float lo = row_min(m);
            for (int64_t c = 0; c < 256; ++c) {
                const long e = c < clusters ? std::lrint((t.data[m * clusters + c] - lo) / delta) : 0;
                q[256 * m + c] = static_cast<uint16_t>(e > levels ? levels : e);
            }
        }
    }
    if (overflow != nullptr)
        throw py::value_error(std::string("table: ") + overflow + " (beyond 3.4e38); scale the table down");
    return py::make_tuple(out, static_cast<double>(delta), static_cast<double>(base));
}

// codes (n, M): one code per subspace per vector -> blocks (ceil(n / 32), M, 32): byte j of block
// b, subspace m = code m of vector 32 * b + j; the last block is padded with code 0.
py::array_t<uint8_t> transpose_codes(const ArrayArg<uint8_t>& codes) {
    const In<uint8_t> c = take<uint8_t>(codes, "codes", 2);
    const int64_t count = c.dim(0), subspaces = c.dim(1), block_count = (count + 31) / 32;
    py::array_t<uint8_t> out({block_count, subspaces, int64_t{32}});
    uint8_t* o = out.mutable_data();
    py::gil_scoped_release nogil;
    for (int64_t b = 0; b < block_count; ++b)
        for (int64_t m = 0; m < subspaces; ++m)
            for (int64_t j = 0; j < 32; ++j) {
                const int64_t v = 32 * b + j;
                o[(b * subspaces + m) * 32 + j] = v < count ? c.data[v * subspaces + m] : 0;
            }
    return out;
}

}  // namespace

void register_host_layout(py::module_& m) {
    using namespace py::literals;
    m.def("quantize_tables", &quantize_tables, "table"_a,
          R"(16-bit tables for bulk_scores() from a float table. Entry c of row m becomes
round((table[m, c] - min_m) / delta), at most floor(65535 / M), so no sum saturates; entries c >= K are
0. delta = largest row range / floor(65535 / M) (1.0 when every row is constant; at least the smallest
subnormal float), base = sum of the row minima, so v = S * delta + base is within M * delta / 2 (plus
float rounding) of the table's sum over a vector's codes.

Parameters
----------
table : numpy.ndarray of float32, shape (M, K)
    1 <= M <= 65535, 1 <= K <= 256, every entry finite, the largest row range and the sum of the row
    minima within float32 (else ValueError).

Returns
-------
tables : numpy.ndarray of uint16, shape (M, 256)
delta, base : float
    Python floats holding float32 values.)");
    m.def("transpose_codes", &transpose_codes, "codes"_a,
          R"(Code blocks for bulk_scores(): block b holds vectors 32 * b .. 32 * b + 31, byte j of its
row m is vector 32 * b + j's code in subspace m; the last block is padded with code 0 (those scores are
to be ignored).

Parameters
----------
codes : numpy.ndarray of uint8, shape (n, M)
    One code per subspace per vector.

Returns
-------
numpy.ndarray of uint8, shape (ceil(n / 32), M, 32))");
}

}  // namespace ostrel_py
