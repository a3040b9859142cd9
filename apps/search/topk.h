// The k best candidates of one query by a key where smaller is better (a distance, or a negated
// similarity); equal keys keep the smaller id, so results do not depend on the scan order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel_search {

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
        } else if (e < heap_.front()) {
            std::pop_heap(heap_.begin(), heap_.end());
            heap_.back() = e;
            std::push_heap(heap_.begin(), heap_.end());
        }
    }

    // The kept candidates, best first; the object may be reused after clear().
    std::vector<std::pair<float, int32_t>> sorted() const {
        std::vector<Entry> s = heap_;
        std::sort(s.begin(), s.end());
        std::vector<std::pair<float, int32_t>> out;
        out.reserve(s.size());
        for (const Entry& e : s) out.emplace_back(e.key, e.id);
        return out;
    }

  private:
    struct Entry {
        float key;
        int32_t id;
        bool operator<(const Entry& o) const { return key < o.key || (key == o.key && id < o.id); }
    };
    size_t k_;
    std::vector<Entry> heap_;
};

}  // namespace ostrel_search
