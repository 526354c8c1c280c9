/*
 * Shares indices out through one atomic counter, which the calling thread and its helpers draw
 * from until it reaches the count or a call throws.
 */
#include "parallel_work.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

void run_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t, unsigned)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    const auto worker = [&](unsigned id) {
        // The increment claims an index for one thread alone; an index claimed after a failure is
        // seen is dropped without being worked on.
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                work(i, id);
            } catch (...) {
                const std::lock_guard lock(error_mutex);
                if (!error) {
                    error = std::current_exception();
                }
                failed = true;
            }
        }
    };
    const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), count)) - 1;
    std::vector<std::thread> started;
    for (unsigned id = 1; id <= helpers; ++id) {
        try {
            started.emplace_back(worker, id);
        } catch (const std::system_error&) {
            break;  // the threads there are share the work
        }
    }
    worker(0);
    // The helpers use this function's locals by reference, so they must finish before it returns;
    // after the joins `error` can be read without the mutex.
    for (std::thread& thread : started) {
        thread.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}
