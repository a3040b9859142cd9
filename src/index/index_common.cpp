/*
 * Turns ranked search candidates into the caller's flat result arrays and refuses bad input with
 * messages that name the problem. Keys stay smaller-is-better until output: write_results gathers
 * a query's valid candidates and write_row stores them, with reported_score undoing the sign of a
 * similarity. The check functions throw before data is stored, so append_rows leaves its matrix
 * unchanged when it refuses rows. Codes from a file are range-checked before they become enum
 * values.
 */
#include "index_common.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "exact.h"

namespace ostrel_search {

float reported_score(float key, bool similarity) {
    // Tested before the sign change, because negating a NaN would flip its sign bit. Otherwise a
    // similarity key of -0.8 is reported as 0.8.
    if (std::isnan(key)) return kNoKey;
    return similarity ? -key : key;
}

void write_row(const CandidateList& best, bool similarity, size_t q, const ResultsOut& out) {
    const size_t k = static_cast<size_t>(out.k);
    for (size_t r = 0; r < k; ++r) {
        // With k = 3, q = 2 and two candidates, slots 6 and 7 are filled and slot 8 gets the
        // padding. Candidates beyond k are dropped.
        const bool found = r < best.size();
        out.distances[q * k + r] = found ? reported_score(best[r].first, similarity) : kNoKey;
        out.ids[q * k + r] = found ? best[r].second : -1;
    }
}

void write_results(const Neighbours& found, const std::vector<float>& keys, bool similarity, const ResultsOut& out) {
    const size_t depth = static_cast<size_t>(found.k);
    CandidateList row;
    for (size_t q = 0; q < static_cast<size_t>(found.rows); ++q) {
        row.clear();
        // Negative ids are skipped wherever they stand, so later candidates move up: ids 7, -1, 4
        // give the row 7, 4. Input rows are found.k apart, output rows out.k apart.
        for (size_t r = 0; r < depth; ++r)
            if (found.ids[q * depth + r] >= 0) row.emplace_back(keys[q * depth + r], found.ids[q * depth + r]);
        write_row(row, similarity, q, out);
    }
}

void check_finite(const float* x, int64_t rows, int32_t dim, const char* what) {
    const size_t d = static_cast<size_t>(dim);
    const size_t values = static_cast<size_t>(rows) * d;
    for (size_t i = 0; i < values; ++i)
        if (!std::isfinite(x[i]))
            throw std::invalid_argument(std::string(what) + ": row " + std::to_string(i / d) + ", column " +
                                        std::to_string(i % d) + " is " + std::to_string(x[i]) +
                                        "; every value must be finite");
}

void check_finite_halves(ElementType type, const uint16_t* x, int64_t rows, int32_t dim, const char* what) {
    // The mask must match the type: 0x7c00 is infinity in f16 but a finite number in bf16.
    const uint16_t exponent = type == ElementType::f16 ? 0x7c00u : 0x7f80u;
    const size_t d = static_cast<size_t>(dim);
    for (size_t i = 0; i < static_cast<size_t>(rows) * d; ++i) {
        uint16_t h;
        std::memcpy(&h, x + i, sizeof h);  // the caller's bytes may be unaligned
        if ((h & exponent) != exponent) continue;
        char bits[8];
        std::snprintf(bits, sizeof bits, "0x%04x", h);
        throw std::invalid_argument(std::string(what) + ": row " + std::to_string(i / d) + ", column " +
                                    std::to_string(i % d) + " is " +
                                    ((h & 0x7fffu) == exponent ? "an infinity" : "a NaN") + " (" +
                                    element_type_name(type) + " bits " + bits + "); every value must be finite");
    }
}

void check_row_count(int64_t held, int64_t n, const char* what) {
    if (n < 0) throw std::invalid_argument(std::string(what) + ": negative row count");
    // Subtracting from the limit avoids overflow in held + n. With 2147483000 rows held, 647 more
    // are accepted and 648 are refused.
    if (n > std::numeric_limits<int32_t>::max() - held)
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(n) + " more rows would exceed " +
                                    std::to_string(std::numeric_limits<int32_t>::max()) + " vectors (ids are int32)");
}

void append_rows(Matrix* m, const float* x, int64_t n, const char* what) {
    // Must come first: a negative n would turn into a huge size_t in the steps below, and the
    // limit keeps the final int32 addition in range.
    check_row_count(m->rows, n, what);
    check_finite(x, n, m->dim, what);
    m->data.insert(m->data.end(), x, x + static_cast<size_t>(n) * static_cast<size_t>(m->dim));
    m->rows += static_cast<int32_t>(n);
}

uint32_t metric_field(Metric metric) { return static_cast<uint32_t>(metric); }

Metric metric_from_field(uint32_t value, IndexFileReader& file) {
    // fail does not return, so the cast sees only codes up to cosine's. A metric numbered above it
    // needs this limit raised.
    if (value > static_cast<uint32_t>(Metric::cosine)) file.fail("unknown metric code " + std::to_string(value));
    return static_cast<Metric>(value);
}

uint32_t element_type_field(ElementType type) { return static_cast<uint32_t>(type); }

ElementType element_type_from_field(uint32_t value, IndexFileReader& file) {
    if (value > static_cast<uint32_t>(ElementType::b1)) file.fail("unknown element type code " + std::to_string(value));
    return static_cast<ElementType>(value);
}

void check_query_dim(const Matrix& queries, int32_t dim) {
    if (queries.dim != dim)
        throw std::invalid_argument("queries: dimension " + std::to_string(queries.dim) + " differs from the index's " +
                                    std::to_string(dim));
}

void check_positive(int64_t value, int64_t max, const char* name) {
    if (value < 1 || value > max)
        throw std::invalid_argument(std::string(name) + " must be 1 to " + std::to_string(max) + ", got " +
                                    std::to_string(value));
}

}  // namespace ostrel_search
