/*
 * Runs a function over an index range on several threads and shows progress on standard error.
 * Workers claim fixed-size chunks from a shared atomic counter, so a thread that finishes early
 * takes more of them. With a progress display the calling thread only redraws and waits; without
 * one it works as worker 0. The first exception from a worker is rethrown after all threads have
 * joined.
 */
#include "parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel_search {

int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    // hardware_concurrency may return 0 when the count is unknown, hence the lower limit of 1.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Progress::Progress(std::string label, size_t total, bool quiet)
    : label_(std::move(label)), total_(total), quiet_(quiet), terminal_(isatty(STDERR_FILENO) == 1) {
    if (quiet_) return;
    if (terminal_) update(0);
    else std::fprintf(stderr, "%s ...\n", label_.c_str());
}

void Progress::update(size_t done) {
    if (quiet_ || !terminal_) return;
    const int percent = total_ == 0 ? 100 : static_cast<int>(100 * std::min(done, total_) / total_);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    constexpr int kWidth = 40;
    // At 37 percent this is 14 of 40 cells: 14 characters from the string, then an empty string
    // padded to 26.
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r%-22s [%.*s%*s] %3d%%", label_.c_str(), filled, "########################################",
                 kWidth - filled, "", percent);
    std::fflush(stderr);
}

void Progress::finish(double seconds) {
    if (quiet_) return;
    if (terminal_) {
        // Forces a redraw even if 100 percent is already shown, so the time lands right after the
        // bar.
        last_percent_ = -1;
        update(total_);
        std::fprintf(stderr, " %.2f s\n", seconds);
    } else {
        std::fprintf(stderr, "%s: done in %.2f s\n", label_.c_str(), seconds);
    }
}

double parallel_for(size_t count, size_t chunk, int threads, const std::function<void(size_t, size_t, int)>& body,
                    Progress* progress) {
    const auto start = std::chrono::steady_clock::now();
    chunk = std::max<size_t>(chunk, 1);
    const size_t chunks = (count + chunk - 1) / chunk;
    // With 1000 items in chunks of 300 there are 4 chunks and so at most 4 workers. A count of 0
    // leaves one worker, which claims nothing.
    const int workers = static_cast<int>(std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), chunks)));
    std::atomic<size_t> next{0}, done{0};
    std::atomic<int> running{workers};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr error;
    auto work = [&](int worker) {
        try {
            for (size_t c; (c = next.fetch_add(1)) < chunks;) {
                const size_t begin = c * chunk;
                const size_t end = std::min(count, begin + chunk);
                body(begin, end, worker);
                done.fetch_add(end - begin);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = std::current_exception();
            // Stops further claims; chunks already running still finish.
            next.store(chunks);
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0) finished.notify_all();
    };
    std::vector<std::thread> pool;
    for (int w = 1; w < workers; ++w) pool.emplace_back(work, w);
    if (progress == nullptr) {
        work(0);
    } else {
        // Worker 0 runs on its own thread too, so this thread can redraw the bar.
        pool.emplace_back(work, 0);
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return running.load() == 0; }))
            progress->update(done.load());
    }
    // The threads use this function's locals by reference, so they must end before it returns or
    // throws.
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (progress != nullptr) progress->finish(seconds);
    return seconds;
}

}  // namespace ostrel_search
