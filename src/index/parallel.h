// Work split over threads, with a progress display on the long steps. The library itself starts no
// threads; its functions are reentrant, so every worker calls them on its own scratch memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ostrel_search {

// The number of CPUs this process may run on (its affinity mask), at least 1.
int available_cpus();

// Progress of one step on stderr: a redrawn bar when stderr is a terminal, otherwise one line at the
// start and one at the end. `quiet` prints nothing.
class Progress {
  public:
    Progress(std::string label, size_t total, bool quiet);
    void update(size_t done);
    void finish(double seconds);

  private:
    std::string label_;
    size_t total_;
    bool quiet_;
    bool terminal_;
    int last_percent_ = -1;
};

// Wall time of a step, and the CPU time its workers used (the sum of their thread CPU clocks).
struct Timing {
    double wall = 0.0;
    double cpu = 0.0;
    Timing& operator+=(const Timing& o) {
        wall += o.wall;
        cpu += o.cpu;
        return *this;
    }
};

// Calls body(begin, end, worker) on chunks of [0, count) from up to `threads` workers (each chunk
// handled once). A thread that cannot be started leaves the work to those that did (at least the
// calling thread); standard error says so once per process. With a Progress, the calling thread
// redraws it while the workers run.
Timing parallel_for(size_t count, size_t chunk, int threads, const std::function<void(size_t, size_t, int)>& body,
                    Progress* progress = nullptr);

}  // namespace ostrel_search
