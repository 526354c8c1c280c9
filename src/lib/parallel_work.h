// Spreading independent pieces of work over threads. What each piece computes must not
// depend on which thread runs it, so that results are the same for any thread count.
#pragma once

#include <cstddef>
#include <functional>

// Calls work(index, worker) once for every index in [0, count), on up to `threads`
// threads, the calling thread among them; `worker` (below `threads`) names the thread, for
// scratch that a thread keeps from one index to the next. Indices are handed out in
// order as threads free up. Returns once all are done. If a call throws, no new indices
// are started and the first exception is rethrown here. Where no thread can be started,
// the calling thread does all the work.
void run_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t, unsigned)>& work);
