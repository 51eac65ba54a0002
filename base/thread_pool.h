// The thread pool of one solve: the calling thread and `threads - 1` workers that
// run the independent pieces of a loop (blocks, rows of the Hessian).
//
//   ThreadPool pool(threads);
//   pool.parallel_for(n, body, k)  body(i, worker) for i = 0 .. n-1, on the caller and
//                                  k - 1 workers (worker in [0, k))
//
// Every piece must write its own outputs (its own rows, its own block's values) and
// read only what no other piece writes; a piece's results then do not depend on
// which worker ran it or on how many there are, so a solve gives the same answer
// with any number of threads. `worker` indexes per-worker scratch (0 is the calling
// thread). An exception thrown by a piece is rethrown to the caller of parallel_for
// once every piece has finished.
//
// A pool belongs to one solve; two solves running at once have two pools.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pbm {

// A loop body handed to the pool without copying it: the caller's callable and
// the function that calls it. (A std::function of a lambda with many captures
// allocates on every loop, that is in every Hessian assembly.)
struct LoopBody {
    void (*call)(const void *callable, int i, int worker);
    const void *callable;
    void operator()(int i, int worker) const { call(callable, i, worker); }
};

class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    int size() const { return size_; }
    // Runs the loop on the calling thread and the first `active - 1` workers (at
    // most size() in all); the other workers stay asleep.
    void parallel_for(int n, const LoopBody &body, int active);

private:
    // One per worker: a loop is handed to a worker by its own signal, so that a small
    // loop wakes only the few workers it uses instead of all of them.
    // A worker that has finished its pieces watches its round for a short while
    // before it sleeps, and the caller watches the count of busy workers before it
    // sleeps: the loops of one Newton step follow each other within microseconds,
    // and a wake-up through the scheduler costs tens of them.
    struct Slot {
        std::mutex lock;
        std::condition_variable wake;
        std::atomic<long> round{0}; // loops handed to this worker (changed under lock)
        std::atomic<bool> stop{false};
    };

    void work(int worker);
    void run_pieces(int worker);

    int size_;
    std::vector<Slot> slots_; // slots_[w] for worker w >= 1 (slot 0 unused)
    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable done_;
    const LoopBody *body_ = nullptr;
    int n_ = 0;
    std::atomic<int> next_{0}; // next piece to hand out
    std::atomic<int> busy_{0}; // workers inside the current loop
    std::exception_ptr error_;
};

// Loops below this many simple operations stay on the calling thread, and a loop
// uses one more thread for every further PARALLEL_MIN_WORK: waking a worker and
// waiting for it costs some tens of microseconds, more on a loaded machine, so a
// thread has to be given at least that much work to gain anything. (With one
// operation for every thread the small problems of many blocks ran twice as slowly
// on all cores as on one.)
const double PARALLEL_MIN_WORK = 1e5;

// Runs body(i, worker) for i = 0 .. n-1 on the pool, or on the calling thread alone
// (worker 0) without one. `work` estimates the cost of the whole loop in simple
// operations; it sets how many threads the loop uses, and a loop too small to pay
// for waking any worker runs on the calling thread (the answer is the same either
// way). The body is not copied.
//
// loop_threads gives the number of threads such a loop runs on (1 without a pool):
// the workers 1 .. loop_threads - 1 are the only ones that can run its pieces, so
// their scratch can be sized before the loop. Sizing it inside a piece would make
// the allocations depend on which worker happened to take which piece.
inline int loop_threads(const ThreadPool *pool, double work) {
    if (!pool || work < 2 * PARALLEL_MIN_WORK) return 1;
    const double share = work / PARALLEL_MIN_WORK;
    return share >= pool->size() ? pool->size() : static_cast<int>(share);
}

template <typename Body>
void parallel_for(ThreadPool *pool, int n, const Body &body, double work = 1e300) {
    const int active = loop_threads(pool, work);
    if (active > 1) {
        const LoopBody loop{[](const void *b, int i, int worker) {
                                (*static_cast<const Body *>(b))(i, worker);
                            },
                            &body};
        pool->parallel_for(n, loop, active);
        return;
    }
    for (int i = 0; i < n; ++i)
        body(i, 0);
}

// Number of hardware threads (at least 1).
int hardware_threads();

} // namespace pbm
