// The solve's thread pool: every piece of a loop runs exactly once, on no more
// threads than the loop was given, whatever the pool's size; a piece's exception
// reaches the caller and the pool goes on working; the work estimate decides how
// many threads a loop wakes.
#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace pbm {
namespace {

struct Case {
    int threads, n, active;
};

TEST(ThreadPool, EveryPieceOnceOnTheThreadsItWasGiven) {
    const Case cases[] = {
        {1, 10, 1},  {4, 1, 4},    {4, 3, 4},   {4, 100, 2},
        {8, 1000, 8}, {8, 1000, 20}, {8, 5, 0},  {3, 0, 3},
    };
    for (const Case &c : cases) {
        ThreadPool pool(c.threads);
        // several loops on one pool: a worker left out of one loop must still take
        // part in the next one that asks for it
        for (int round = 0; round < 3; ++round) {
            const int active = round == 1 ? 1 : c.active;
            std::vector<std::atomic<int>> runs(static_cast<size_t>(c.n));
            std::atomic<int> highest_worker{0};
            auto body = [&](int i, int worker) {
                runs[static_cast<size_t>(i)].fetch_add(1);
                int seen = highest_worker.load();
                while (worker > seen && !highest_worker.compare_exchange_weak(seen, worker)) {
                }
            };
            const LoopBody loop{[](const void *b, int i, int w) {
                                    (*static_cast<const decltype(body) *>(b))(i, w);
                                },
                                &body};
            pool.parallel_for(c.n, loop, active);
            for (int i = 0; i < c.n; ++i)
                EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1)
                    << "threads " << c.threads << " n " << c.n << " piece " << i;
            int allowed = std::min(std::min(active, c.threads), c.n);
            if (allowed < 1) allowed = 1;
            EXPECT_LT(highest_worker.load(), allowed)
                << "threads " << c.threads << " n " << c.n << " active " << active;
        }
    }
}

TEST(ThreadPool, ExceptionOfAPieceReachesTheCallerAndThePoolGoesOn) {
    ThreadPool pool(4);
    std::atomic<int> ran{0};
    auto body = [&](int i, int) {
        ran.fetch_add(1);
        if (i == 7) throw std::runtime_error("piece 7");
    };
    EXPECT_THROW(parallel_for(&pool, 64, body), std::runtime_error);
    ran = 0;
    auto fine = [&](int, int) { ran.fetch_add(1); };
    parallel_for(&pool, 64, fine);
    EXPECT_EQ(ran.load(), 64);
}

TEST(ThreadPool, WorkEstimateSetsTheThreadsOfALoop) {
    ThreadPool pool(8);
    const struct {
        double work;
        int most_workers; // workers 0 .. most_workers - 1 may run pieces
    } cases[] = {
        {0.0, 1},
        {PARALLEL_MIN_WORK, 1},     // too small to wake anyone
        {3 * PARALLEL_MIN_WORK, 3}, // one thread per share of work
        {1e300, 8},                 // capped at the pool's size
    };
    for (const auto &c : cases) {
        std::atomic<int> highest{0};
        auto body = [&](int, int worker) {
            int seen = highest.load();
            while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
            }
        };
        parallel_for(&pool, 256, body, c.work);
        EXPECT_LT(highest.load(), c.most_workers) << "work " << c.work;
    }
    // without a pool everything runs on the calling thread
    int calls = 0;
    parallel_for(static_cast<ThreadPool *>(nullptr), 5, [&](int, int worker) {
        EXPECT_EQ(worker, 0);
        ++calls;
    });
    EXPECT_EQ(calls, 5);
}

} // namespace
} // namespace pbm
