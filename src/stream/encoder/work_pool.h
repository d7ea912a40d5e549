#pragma once
// A few threads that share out numbered jobs with the thread that asks.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qrd {

// Owned by one thread (the stream thread), which alone calls run(); the
// workers live as long as the pool.
class WorkPool {
 public:
  // A job: (the index of the thread running it, the job's number). The asking
  // thread has index 0, the workers 1..workers.
  using Job = std::function<void(unsigned, std::size_t)>;

  // `workers` threads besides the asking one; 0 runs every job inline.
  // `warm` runs once on each worker before it takes jobs.
  explicit WorkPool(unsigned workers, const std::function<void(unsigned)>& warm = {});
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // Runs job(thread, i) for every i in [0, count) and returns once all are done.
  void run(std::size_t count, const Job& job);

 private:
  void work(unsigned index, const std::function<void(unsigned)>& warm);
  // Takes jobs of the current batch until none are left.
  void take_jobs(unsigned index, const Job& job, std::size_t count);

  std::mutex mu_;
  std::condition_variable wake_;  // a new batch or the end
  std::condition_variable done_;  // a batch finished, or its last helper left
  const Job* job_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;      // the next job to hand out
  std::size_t finished_ = 0;  // jobs of the batch done
  unsigned helpers_ = 0;      // workers inside the current batch
  unsigned long batch_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qrd
