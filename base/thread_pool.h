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
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pbm {

class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    int size() const { return size_; }
    void parallel_for(int n, const std::function<void(int i, int worker)> &body);

private:
    void work(int worker);
    void run_pieces(int worker);

    int size_;
    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    const std::function<void(int, int)> *body_ = nullptr;
    int n_ = 0;
    std::atomic<int> next_{0}; // next piece to hand out
    int busy_ = 0;      // workers inside the current loop
    long round_ = 0;    // loops started, so a worker takes part in each one once
    bool stop_ = false;
    std::exception_ptr error_;
};

// Runs body(i, worker) for i = 0 .. n-1 on the pool, or on the calling thread alone
// (worker 0) without one. `work` estimates the cost of the whole loop in simple
// operations; a loop too small to pay for waking the workers runs on the calling
// thread (the answer is the same either way).
void parallel_for(ThreadPool *pool, int n, const std::function<void(int i, int worker)> &body,
                  double work = 1e300);

// Loops below this many simple operations stay on the calling thread.
const double PARALLEL_MIN_WORK = 2e4;

// Number of hardware threads (at least 1).
int hardware_threads();

} // namespace pbm
