// The k best candidates of one query by a key where smaller is better (a distance, or a negated
// similarity). The order is total: a NaN key ranks after every number (it never displaces one), and
// equal keys (NaN with NaN) keep the smaller id, so results do not depend on the scan order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel_search {

// (key, id) pairs, best first.
using CandidateList = std::vector<std::pair<float, int32_t>>;

class TopK {
  public:
    explicit TopK(size_t k) : k_(k) { heap_.reserve(k); }

    void clear() { heap_.clear(); }

    // Max-heap on (key, id): the root is the worst kept candidate, so most pushes cost one compare.
    void push(float key, int32_t id) {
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

    // The kept candidates, best first; the object may be reused after clear().
    CandidateList sorted() const {
        std::vector<Entry> s = heap_;
        std::sort(s.begin(), s.end());
        CandidateList out;
        out.reserve(s.size());
        for (const Entry& e : s) out.emplace_back(e.key, e.id);
        return out;
    }

  private:
    struct Entry {
        float key;
        int32_t id;
        bool operator<(const Entry& o) const {
            const bool nan = std::isnan(key), other_nan = std::isnan(o.key);
            if (nan != other_nan) return other_nan;
            if (!nan && key != o.key) return key < o.key;
            return id < o.id;
        }
    };
    size_t k_;
    std::vector<Entry> heap_;
};

}  // namespace ostrel_search
