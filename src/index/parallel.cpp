/*
 * Splits [0, count) into chunks that workers claim from one atomic counter until it runs past the
 * last chunk. The end of the work is tracked by a running count under a mutex, which also guards
 * the summed CPU time and the first exception. Depending on whether a Progress is given, the
 * calling thread either works as well or sleeps and redraws the bar from a second atomic counter.
 * All started threads are joined before a stored exception is rethrown, so the locals the workers
 * refer to outlive them.
 */
#include "parallel.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel_search {

// The affinity mask comes first because it can be narrower than the machine; hardware_concurrency
// may return 0, hence the floor of 1.
int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Progress::Progress(std::string label, size_t total, bool quiet)
    : label_(std::move(label)), total_(total), quiet_(quiet), terminal_(isatty(STDERR_FILENO) == 1) {
    if (quiet_) return;
    // last_percent_ starts at -1, so this call draws the empty bar.
    if (terminal_) update(0);
    else std::fprintf(stderr, "%s ...\n", label_.c_str());
}

void Progress::update(size_t done) {
    if (quiet_ || !terminal_) return;
    // Capping done at total_ keeps filled within the 40 characters of the bar string; a step with
    // nothing to do shows 100%. For 37 of 50, percent is 74 and filled is 74 * 40 / 100 = 29.
    const int percent = total_ == 0 ? 100 : static_cast<int>(100 * std::min(done, total_) / total_);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r%-22s [%.*s%*s] %3d%%", label_.c_str(), filled, "########################################",
                 kWidth - filled, "", percent);
    std::fflush(stderr);
}

void Progress::finish(double seconds) {
    if (quiet_) return;
    if (terminal_) {
        // Forgetting the last percentage forces a redraw even if 100% is already shown, so the
        // time always follows a full bar.
        last_percent_ = -1;
        update(total_);
        std::fprintf(stderr, " %.2f s\n", seconds);
    } else {
        std::fprintf(stderr, "%s: done in %.2f s\n", label_.c_str(), seconds);
    }
}

namespace {

// Workers keep their data on the heap; a small stack lets many start under an address-space limit.
constexpr size_t kWorkerStack = size_t{1} << 20;

// The clock belongs to the calling thread, so both readings of a difference must be taken on the
// same thread.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void warn_fewer_workers(int wanted, int running, const char* reason) {
    static std::atomic<bool> warned{false};
    // exchange lets exactly one caller through, even when several arrive together.
    if (warned.exchange(true)) return;
    std::fprintf(stderr, "ostrel-search: warning: started %d of %d worker threads (%s); carrying on with %d\n",
                 running, wanted, reason, running);
}

}  // namespace

Timing parallel_for(size_t count, size_t chunk, int threads, const std::function<void(size_t, size_t, int)>& body,
                    Progress* progress) {
    const auto start = std::chrono::steady_clock::now();
    chunk = std::max<size_t>(chunk, 1);
    // Rounded up: 1000 items in chunks of 512 give 1511 / 512 = 2 chunks, the second being [512,
    // 1000). With 8 threads only 2 workers are wanted; with count 0 one worker runs and finds no
    // chunk.
    const size_t chunks = (count + chunk - 1) / chunk;
    const int wanted =
        static_cast<int>(std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), chunks)));
    std::atomic<size_t> next{0}, done{0};
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;  // workers not yet finished, under `mutex`
    double cpu = 0.0;  // under `mutex`
    std::exception_ptr error;
    auto work = [&](int worker) {
        const double cpu_start = thread_cpu_seconds();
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
            // Moves the counter past the last chunk so that no worker claims another; chunks
            // already in progress still run to their end.
            next.store(chunks);
        }
        std::lock_guard<std::mutex> lock(mutex);
        cpu += thread_cpu_seconds() - cpu_start;
        if (--running == 0) finished.notify_all();
    };

    // With a progress bar every worker has its own thread and this one redraws; otherwise this thread
    // is worker 0. Whatever fails to start, the threads that did start are joined below.
    using Work = decltype(work);
    struct Start {
        Work* fn;
        int worker;
    };
    // Sized up front because each thread gets a pointer to its element, which must not move.
    std::vector<Start> starts(static_cast<size_t>(wanted));
    std::vector<pthread_t> pool;
    // Reserved so that push_back cannot throw after a thread has started, which would leave it
    // unjoined.
    pool.reserve(static_cast<size_t>(wanted));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStack);
    const int first_on_thread = progress == nullptr ? 1 : 0;
    int failure = 0;
    for (int w = first_on_thread; w < wanted; ++w) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Counted before the thread exists, since a quick worker may reach its decrement
            // before pthread_create returns here.
            ++running;
        }
        Start& s = starts[static_cast<size_t>(w)];
        s = {&work, w};
        pthread_t thread;
        failure = pthread_create(&thread, &attr, [](void* p) -> void* {
            const Start* start = static_cast<const Start*>(p);
            (*start->fn)(start->worker);  // catches everything: no exception leaves the thread
            return nullptr;
        }, &s);
        if (failure != 0) {
            std::lock_guard<std::mutex> lock(mutex);
            --running;
            break;
        }
        pool.push_back(thread);
    }
    pthread_attr_destroy(&attr);
    const bool inline_worker = progress == nullptr || pool.empty();
    if (inline_worker) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++running;
        }
        // Worker number 0 in both cases: without a Progress, 0 was left free for this thread; with
        // one, this branch means the pool is empty.
        work(first_on_thread == 1 ? 0 : static_cast<int>(pool.size()));
    } else {
        std::unique_lock<std::mutex> lock(mutex);
        // Wakes every 100 ms to redraw, or at once when the last worker notifies; the predicate
        // also covers workers that finished before the wait began.
        while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; }))
            progress->update(done.load());
    }
    for (pthread_t t : pool) pthread_join(t, nullptr);
    if (failure != 0)
        warn_fewer_workers(wanted, static_cast<int>(pool.size()) + (inline_worker ? 1 : 0), std::strerror(failure));
    // Reading error without the lock is fine here because the joins have ended every other worker.
    // A failed step never reaches finish.
    if (error) std::rethrow_exception(error);
    Timing timing;
    timing.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timing.cpu = cpu;
    if (progress != nullptr) progress->finish(timing.wall);
    return timing;
}

}  // namespace ostrel_search
