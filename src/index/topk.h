// The k best candidates of one query by a key where smaller is better (a distance, or a negated
// similarity). The order is total: a NaN key ranks after every number (it never displaces one), and
// equal keys (NaN with NaN) keep the smaller id, so results do not depend on the scan order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace ostrel_search {

// The total order of candidates: by key, a NaN key after every number, then by id.
template <class Key>
inline bool ranks_before(Key key, int32_t id, Key other_key, int32_t other_id) {
    if (key < other_key) return true;  // two numbers: the common case, two compares
    if (other_key < key) return false;
    if (key == other_key) return id < other_id;
    const bool nan = std::isnan(key), other_nan = std::isnan(other_key);  // at least one NaN
    return nan != other_nan ? other_nan : id < other_id;
}

// (key, id) pairs, best first.
template <class Key>
using CandidateListOf = std::vector<std::pair<Key, int32_t>>;
using CandidateList = CandidateListOf<float>;

// Key: float (the float32 scores' keys) or double (the typed paths' exact integer keys, and keys
// computed from them in double).
template <class Key>
class TopKOf {
  public:
    explicit TopKOf(size_t k) : k_(k) { heap_.reserve(k); }

    void clear() { heap_.clear(); }

    // Max-heap on (key, id): the root is the worst kept candidate, so most pushes cost one compare.
    void push(Key key, int32_t id) {
        const Entry e{key, id};
        if (heap_.size() < k_) {
            heap_.push_back(e);
            std::push_heap(heap_.begin(), heap_.end());
        } else if (k_ > 0 && e < heap_.front()) {
            std::pop_heap(heap_.begin(), heap_.end());
            heap_.back() = e;
            std::push_heap(heap_.begin(), heap_.end());
        }
    }

    // Whether push(key, id) would keep a candidate whose id is larger than every id pushed so far (a scan
    // in id order): a hot loop calls push only then. Such an id loses every tie, so a key must be below
    // the worst kept one; any number displaces a kept NaN.
    bool admits_next(Key key) const {
        if (heap_.size() < k_) return true;
        if (k_ == 0) return false;
        const Key worst = heap_.front().key;
        return std::isnan(worst) ? !std::isnan(key) : key < worst;
    }

    // The worst kept key once k numbers are kept (a larger key cannot get in), else NaN.
    Key worst_kept() const {
        return heap_.size() >= k_ && k_ > 0 ? heap_.front().key : std::numeric_limits<Key>::quiet_NaN();
    }

    // Pushes key(j) with id first + j for j < count, every id larger than those pushed before (a scan in
    // id order). Until the top-k is full of numbers each key goes through admits_next; from then on (it
    // stays so: only smaller numbers get in) a key is compared with the worst kept one and push runs only
    // to admit it: an equal key loses (its id is larger), a NaN key fails the compare.
    template <class KeyOf>
    void push_in_id_order(size_t count, size_t first, KeyOf key) {
        size_t j = 0;
        for (; j < count && !(heap_.size() >= k_ && k_ > 0 && !std::isnan(heap_.front().key)); ++j) {
            const Key v = key(j);
            if (admits_next(v)) push(v, static_cast<int32_t>(first + j));
        }
        if (j == count || k_ == 0) return;
        Key worst = heap_.front().key;
        for (; j < count; ++j) {
            const Key v = key(j);
            if (v < worst) {
                push(v, static_cast<int32_t>(first + j));
                worst = heap_.front().key;
            }
        }
    }

    // The kept candidates, best first; the object may be reused after clear().
    CandidateListOf<Key> sorted() const {
        std::vector<Entry> s = heap_;
        std::sort(s.begin(), s.end());
        CandidateListOf<Key> out;
        out.reserve(s.size());
        for (const Entry& e : s) out.emplace_back(e.key, e.id);
        return out;
    }

  private:
    struct Entry {
        Key key;
        int32_t id;
        bool operator<(const Entry& o) const { return ranks_before(key, id, o.key, o.id); }
    };
    size_t k_;
    std::vector<Entry> heap_;
};
using TopK = TopKOf<float>;

}  // namespace ostrel_search
