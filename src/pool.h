// The process-wide worker pool that batch and columnar decoding run on.
//
// One pool per process, built on first use with one worker per available CPU
// (TESSARIK_NUM_THREADS overrides), rebuilt when the process id changes so
// that a forked child never queues work for threads it does not have.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace tessarik {

class WorkerPool;

// A handle to the pool of the current process.
std::shared_ptr<WorkerPool> batch_pool();

// Number of worker threads of a pool.
size_t pool_size(const WorkerPool& pool);

// Runs body(begin, end) over disjoint ranges covering [0, n) on the pool's
// workers and waits. Ranges are split dynamically (no fixed chunk size). The
// first exception thrown by any body is rethrown here once all work has
// stopped. Called from a worker of the same pool, it runs on that worker.
void parallel_for(WorkerPool& pool, size_t n,
                  const std::function<void(size_t begin, size_t end)>& body);

}  // namespace tessarik
