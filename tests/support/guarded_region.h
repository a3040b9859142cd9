// Guard pages around a buffer, free of GoogleTest so that the fuzz targets share them.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace ostrel_test {

// A read-write region with a PROT_NONE page right before and right after it: a read outside faults.
class GuardedRegion {
  public:
    explicit GuardedRegion(size_t bytes) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_ = (bytes + page_ - 1) / page_ * page_;
        void* p = mmap(nullptr, size_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<unsigned char*>(p);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + page_ + size_, page_, PROT_NONE);
    }
    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;
    ~GuardedRegion() { munmap(base_, size_ + 2 * page_); }

    unsigned char* begin() const { return base_ + page_; }   // first readable byte
    unsigned char* end() const { return base_ + page_ + size_; }  // first guarded byte

    // `count` objects of T copied so that the last one ends at the trailing guard page.
    template <class T>
    T* place_at_end(const T* src, size_t count) const {
        T* dst = reinterpret_cast<T*>(end()) - count;
        if (count) std::memcpy(dst, src, count * sizeof(T));
        return dst;
    }
    // `count` objects of T copied so that the first one starts at the leading guard page.
    template <class T>
    T* place_at_begin(const T* src, size_t count) const {
        T* dst = reinterpret_cast<T*>(begin());
        if (count) std::memcpy(dst, src, count * sizeof(T));
        return dst;
    }

  private:
    unsigned char* base_ = nullptr;
    size_t page_ = 0, size_ = 0;
};

}  // namespace ostrel_test
