// hamming, hamming_many and hamming_ids: the number of differing bits of packed bit vectors (uint8
// arrays in numpy.packbits order), each result that of ostrel_hamming_b1 / _many / _ids.
#include "arrays.h"
#include "library.h"
#include "module.h"
#include "score_calls.h"
#include "typed.h"

namespace ostrel_py {
namespace {

// The table is built on the first call and handed out by reference afterwards, so the three
// functions below check their operands by the same rules. C++ runs a local static's initialiser
// once even when several threads arrive together.
const OperandRules& bit_rules() {
    static const OperandRules rules = [] {
        const DtypeRule packed{"uint8", "uint8", "numpy.packbits(x, axis=-1) packs booleans", "bits are packed bytes"};
        DtypeRule second = packed;
        // Only the rule text differs from the first operand's: the dtype asked for is still uint8,
        // but the message ties it to a.
        second.rule = "b must have a's dtype (uint8)";
        return OperandRules{packed, second, packed};
    }();
    return rules;
}

// The bit count of vectors of `bytes` bytes: all their bits when `bits` is None, else 0 .. 8 * bytes
// (the bits past it in the last bytes are ignored).
auto bit_count(const py::handle& bits) {
    // Returns a callable because the allowed range depends on the vectors' byte length, which it
    // takes as a parameter. It captures a non-owning handle, so it must not outlive the caller's
    // argument; the bindings pass it straight into a score call.
    return [bits](int64_t bytes, const char* what) -> int32_t {
        // Computed in 64 bits: vectors of 2^28 bytes have 2^31 bits, one more than int32_t holds,
        // so the value must reach as_int32 unwrapped.
        const int64_t all = 8 * bytes;
        if (bits.is_none()) return as_int32(all, what);
        // Python's bool is a subclass of int, so without the second test True would pass as a
        // count of 1.
        if (!PyLong_Check(bits.ptr()) || PyBool_Check(bits.ptr()))
            throw py::type_error("bits: expected an int or None, got " + std::string(Py_TYPE(bits.ptr())->tp_name));
        int overflow = 0;
        // A Python int too large for long long sets overflow and returns -1 with no Python
        // exception pending, so 2**70 ends in the same ValueError as -1. For 3-byte vectors all is
        // 24: 0 and 24 pass, 25 is refused.
        const long long n = PyLong_AsLongLongAndOverflow(bits.ptr(), &overflow);
        if (overflow != 0 || n < 0 || n > all)
            throw py::value_error("bits: " + std::string(py::str(bits)) + " is outside 0 .. " + std::to_string(all) +
                                  " (8 per byte of the vectors)");
        return as_int32(n, what);
    };
}

auto hamming_kernels() {
    const Functions& f = functions();
    return kernels<uint8_t, uint8_t, uint64_t>("ostrel_hamming_b1", f.ostrel_hamming_b1, "ostrel_hamming_b1_many",
                                               f.ostrel_hamming_b1_many, "ostrel_hamming_b1_ids",
                                               f.ostrel_hamming_b1_ids);
}

constexpr int32_t kNoWidth = 0;  // the Hamming functions take none

}  // namespace

DtypeRule packed_bits_rule() { return bit_rules().vectors; }

void register_hamming(py::module_& m) {
    using namespace py::literals;
    // With bits = 12 on two-byte vectors, byte 0 counts whole and byte 1 only by its high four
    // bits, since bit 11 is bit 4 of byte 1. The result is a plain Python int, not a NumPy scalar.
    m.def("hamming",
          [](ArrayArg<uint8_t> a, ArrayArg<uint8_t> b, BitCount bits) {
              return py::int_(score_single(hamming_kernels(), bit_rules(), a, b, kNoWidth, bit_count(bits.value)));
          },
          "a"_a, "b"_a, "bits"_a = py::none(),
          R"(The number of bits k < bits where two packed bit vectors differ, by ostrel_hamming_b1: bit k is
bit 7 - k % 8 of byte k // 8 (numpy.packbits order).

Parameters
----------
a, b : numpy.ndarray of uint8, shape (n,)
    C-contiguous packed bits, the same length.
bits : int, optional
    The bit count, 0 .. 8 n (the bits past it in the last bytes are ignored); None: 8 n.

Returns
-------
int)");
    // bits may be given by position, out only by name, so a third positional argument is always
    // the bit count.
    m.def("hamming_many",
          [](ArrayArg<uint8_t> q, ArrayArg<uint8_t> r, BitCount bits, OptionalArrayArg<uint64_t> out) {
              return ArrayResult<uint64_t>{
                  score_many(hamming_kernels(), bit_rules(), q, r, kNoWidth, out, bit_count(bits.value))};
          },
          "queries"_a, "rows"_a, "bits"_a = py::none(), py::kw_only(), "out"_a = py::none(),
          R"(Every query's Hamming distance to every row, by one call of ostrel_hamming_b1_many:
out[i, j] = hamming(queries[i], rows[j], bits).

Parameters
----------
queries : numpy.ndarray of uint8, shape (nq, n)
    C-contiguous packed bits, n bytes per vector.
rows : numpy.ndarray of uint8, shape (nr, n)
    C-contiguous packed bits.
bits : int, optional
    As for hamming().
out : numpy.ndarray of uint64, shape (nq, nr), optional
    Writable, C-contiguous, sharing no memory with queries or rows: written and returned. None: a
    new array.

Returns
-------
numpy.ndarray of uint64, shape (nq, nr))");
    m.def("hamming_ids",
          [](ArrayArg<uint8_t> q, ArrayArg<uint8_t> r, ArrayArg<int64_t> ids, BitCount bits) {
              return ArrayResult<uint64_t>{
                  score_ids(hamming_kernels(), bit_rules(), q, r, ids, kNoWidth, bit_count(bits.value))};
          },
          "query"_a, "rows"_a, "ids"_a, "bits"_a = py::none(),
          R"(Hamming distances of one query to the rows picked by id, by one call of
ostrel_hamming_b1_ids: out[k] = hamming(query, rows[ids[k]], bits).

Parameters
----------
query : numpy.ndarray of uint8, shape (n,)
rows : numpy.ndarray of uint8, shape (nr, n)
ids : numpy.ndarray of int64, shape (m,)
    Each in 0 .. nr - 1, any order, repeats allowed.
bits : int, optional
    As for hamming().

Returns
-------
numpy.ndarray of uint64, shape (m,))");
}

}  // namespace ostrel_py
