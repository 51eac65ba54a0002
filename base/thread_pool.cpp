// The thread pool of a solve.
#include "base/thread_pool.h"

namespace pbm {

// A count below 1 becomes 1, which leaves the calling thread alone. The slots exist at their full
// number before the first worker starts, since each worker holds a reference to its own for life.
ThreadPool::ThreadPool(int threads)
    : size_(threads < 1 ? 1 : threads), slots_(static_cast<size_t>(size_)) {
    workers_.reserve(static_cast<size_t>(size_ - 1));
    for (int w = 1; w < size_; ++w)
        workers_.emplace_back([this, w] { work(w); });
}

ThreadPool::~ThreadPool() {
    for (int w = 1; w < size_; ++w) {
        Slot &s = slots_[static_cast<size_t>(w)];
        {
            // Setting stop under the slot's lock keeps it from falling between a worker's check of
            // its condition and its sleep, where the notify would be lost.
            std::lock_guard<std::mutex> hold(s.lock);
            s.stop.store(true, std::memory_order_release);
        }
        s.wake.notify_one();
    }
    for (std::thread &t : workers_)
        t.join();
}

void ThreadPool::run_pieces(int worker) {
    for (;;) {
        // The counter gives each index to one thread. With n_ = 3, the draws 0, 1 and 2 run pieces
        // and every later draw ends its thread's share.
        const int i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= n_)
            return;
        try {
            (*body_)(i, worker);
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock_);
            // The first error caught is kept for the caller; later ones are dropped.
            if (!error_)
                error_ = std::current_exception();
            next_.store(n_, std::memory_order_relaxed); // hand out nothing more
        }
    }
}

namespace {

// Rounds of the short watch before sleeping: about 30 microseconds on this
// machine's cores with a pause in each round.
constexpr int kWatchRounds = 1000;

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

void ThreadPool::work(int worker) {
    Slot &s = slots_[static_cast<size_t>(worker)];
    // Starts equal to a fresh slot's round, so a loop handed over before this thread first runs
    // still counts as new.
    long seen = 0;
    for (;;) {
        bool ready = false;
        for (int k = 0; k < kWatchRounds && !ready; ++k) {
            ready = s.round.load(std::memory_order_acquire) != seen ||
                    s.stop.load(std::memory_order_acquire);
            if (!ready) cpu_pause();
        }
        if (!ready) {
            std::unique_lock<std::mutex> hold(s.lock);
            s.wake.wait(hold, [&] {
                return s.stop.load(std::memory_order_relaxed) ||
                       s.round.load(std::memory_order_relaxed) != seen;
            });
        }
        if (s.stop.load(std::memory_order_acquire))
            return;
        seen = s.round.load(std::memory_order_acquire);
        run_pieces(worker);
        // The worker that takes busy_ from 1 to 0 wakes the caller. It holds lock_ so that the
        // notify cannot slip between the caller's check and its wait.
        if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> hold(lock_);
            done_.notify_all();
        }
    }
}

void ThreadPool::parallel_for(int n, const LoopBody &body, int active) {
    if (n <= 0)
        return;
    if (active > size_)
        active = size_;
    // More threads than pieces would find nothing to do: 8 threads for 3 pieces become 3.
    if (active > n)
        active = n;
    if (active <= 1) {
        for (int i = 0; i < n; ++i)
            body(i, 0);
        return;
    }
    {
        // The loop's data must be complete before any round changes, because a woken worker reads
        // it without taking lock_.
        std::lock_guard<std::mutex> hold(lock_);
        body_ = &body;
        n_ = n;
        next_.store(0, std::memory_order_relaxed);
        busy_.store(active - 1, std::memory_order_relaxed);
        error_ = nullptr;
    }
    for (int w = 1; w < active; ++w) {
        Slot &s = slots_[static_cast<size_t>(w)];
        {
            std::lock_guard<std::mutex> hold(s.lock);
            s.round.fetch_add(1, std::memory_order_release);
        }
        s.wake.notify_one();
    }
    run_pieces(0);
    for (int k = 0; k < kWatchRounds && busy_.load(std::memory_order_acquire) != 0; ++k)
        cpu_pause();
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> hold(lock_);
        // Waits even after an error: woken workers may still be using the body, which belongs to
        // the caller.
        done_.wait(hold, [&] { return busy_.load(std::memory_order_acquire) == 0; });
        body_ = nullptr;
        error = error_;
        error_ = nullptr;
    }
    if (error)
        std::rethrow_exception(error);
}

// The standard library returns 0 when it cannot tell the number; that becomes 1.
int hardware_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

} // namespace pbm
