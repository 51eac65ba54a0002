// The thread pool of one solve: the calling thread and `threads - 1` workers that
// run the independent pieces of a loop (blocks, rows of the Hessian).
//
//   ThreadPool pool(threads);
//   pool.parallel_for(n, body)     body(i, worker) for i = 0 .. n-1, worker in [0, size)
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
    void parallel_for(int n, const LoopBody &body);

private:
    void work(int worker);
    void run_pieces(int worker);

    int size_;
    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    const LoopBody *body_ = nullptr;
    int n_ = 0;
    std::atomic<int> next_{0}; // next piece to hand out
    int busy_ = 0;      // workers inside the current loop
    long round_ = 0;    // loops started, so a worker takes part in each one once
    bool stop_ = false;
    std::exception_ptr error_;
};

// Loops below this many simple operations stay on the calling thread.
const double PARALLEL_MIN_WORK = 2e4;

// Runs body(i, worker) for i = 0 .. n-1 on the pool, or on the calling thread alone
// (worker 0) without one. `work` estimates the cost of the whole loop in simple
// operations; a loop too small to pay for waking the workers runs on the calling
// thread (the answer is the same either way). The body is not copied.
template <typename Body>
void parallel_for(ThreadPool *pool, int n, const Body &body, double work = 1e300) {
    if (pool && work >= PARALLEL_MIN_WORK) {
        const LoopBody loop{[](const void *b, int i, int worker) {
                                (*static_cast<const Body *>(b))(i, worker);
                            },
                            &body};
        pool->parallel_for(n, loop);
        return;
    }
    for (int i = 0; i < n; ++i)
        body(i, 0);
}

// Number of hardware threads (at least 1).
int hardware_threads();

} // namespace pbm
