#include "store/redis_link.hpp"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "metrics/metrics.hpp"
#include "store/error.hpp"
#include "store/redis_master.hpp"

namespace velmora::store::redis {

struct Link::Job {
  std::span<const Command> commands;
  std::vector<Reply>* replies = nullptr;
  std::error_code error;
  // 0: queued; 1: answered; 2: the lane is handed to this job's thread.
  int state = 0;
  std::mutex mutex;
  std::condition_variable changed;

  void set_state(int s) {
    // Notified under the lock: the waiter cannot return and destroy the job
    // before this thread has let go of it.
    std::lock_guard lock(mutex);
    state = s;
    changed.notify_one();
  }
  int await() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return state != 0; });
    return state;
  }
};

struct Link::Lane {
  std::mutex mutex;
  std::vector<Job*> pending;  // queued while the lane is busy, in arrival order
  bool busy = false;          // a thread is sending and reading on the lane
  // Touched only by the thread that leads the lane.
  Connection c;
  uint64_t generation = 0;  // of the master `c` goes to (behind Sentinels)
  std::chrono::steady_clock::time_point last_used;
  std::string wire;
  std::vector<Job*> batch;
};

Link::Link(Target target, Connection first, uint64_t first_generation)
    : target_(std::move(target)) {
  for (size_t i = 0; i < kConnections; ++i) lanes_.push_back(std::make_unique<Lane>());
  if (first) {
    lanes_.front()->c = std::move(first);
    lanes_.front()->generation = first_generation;
    lanes_.front()->last_used = std::chrono::steady_clock::now();
  }
}

Link::~Link() = default;

size_t Link::connects() const { return connects_.load(std::memory_order_relaxed); }

std::error_code Link::run(std::span<const Command> commands, std::vector<Reply>& replies) {
  replies.clear();
  if (commands.empty()) return {};
  Job job;
  job.commands = commands;
  job.replies = &replies;
  // The first idle lane, so that light traffic keeps to one connection; when
  // every lane is busy, the one with the shortest queue.
  Lane* idle = nullptr;
  Lane* shortest = nullptr;
  size_t shortest_queue = 0;
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mutex);
    if (!lane->busy) {
      lane->busy = true;
      lane->pending.push_back(&job);
      idle = lane.get();
      break;
    }
    if (shortest == nullptr || lane->pending.size() < shortest_queue) {
      shortest = lane.get();
      shortest_queue = lane->pending.size();
    }
  }
  if (idle == nullptr) {
    std::lock_guard lock(shortest->mutex);
    shortest->pending.push_back(&job);
    // It may have gone idle since the scan.
    if (!shortest->busy) {
      shortest->busy = true;
      idle = shortest;
    }
  }
  // Queued: another thread answers the job (1) or hands this one the lane (2).
  if (idle != nullptr || job.await() == 2) lead(idle != nullptr ? *idle : *shortest, job);
  // Once per failed call, whichever thread read the lane.
  if (job.error) metrics::count_store_error("redis");
  return job.error;
}

void Link::lead(Lane& lane, Job& own) {
  {
    std::lock_guard lock(lane.mutex);
    lane.batch.swap(lane.pending);
  }
  serve(lane, lane.batch);
  for (Job* j : lane.batch) {
    if (j != &own) j->set_state(1);
  }
  lane.batch.clear();
  // The lane goes to the oldest waiting caller rather than being kept: a
  // leader that served everyone's commands would never return to its own.
  Job* next = nullptr;
  {
    std::lock_guard lock(lane.mutex);
    if (lane.pending.empty()) {
      lane.busy = false;
    } else {
      next = lane.pending.front();
    }
  }
  if (next != nullptr) next->set_state(2);
}

void Link::serve(Lane& lane, std::vector<Job*>& batch) {
  const auto now = std::chrono::steady_clock::now();
  std::error_code error;
  Master* master = target_.master.get();
  if (lane.c && (now - lane.last_used > kIdleLimit || !still_open(*lane.c))) lane.c.reset();
  // A switch of master was announced: this connection goes to the old one.
  if (lane.c && master != nullptr && lane.generation != master->generation()) lane.c.reset();
  if (!lane.c) {
    lane.c = open_connection(target_, lane.generation, error);
    if (lane.c) connects_.fetch_add(1, std::memory_order_relaxed);
  }
  if (lane.c) {
    lane.wire.clear();
    for (const Job* j : batch) {
      for (const Command& command : j->commands) append_command(lane.wire, command);
    }
    if (redisAppendFormattedCommand(lane.c.get(), lane.wire.data(), lane.wire.size()) != REDIS_OK) {
      error = CacheConnectionErrc::out_of_memory;
    }
  }
  size_t answered = 0;
  bool readonly = false;
  for (; !error && answered < batch.size(); ++answered) {
    Job& j = *batch[answered];
    j.replies->reserve(j.commands.size());
    for (size_t i = 0; i < j.commands.size(); ++i) {
      void* raw = nullptr;
      errno = 0;
      if (redisGetReply(lane.c.get(), &raw) != REDIS_OK || raw == nullptr) {
        error = context_failure(*lane.c, false, errno);
        break;
      }
      auto* reply = static_cast<redisReply*>(raw);
      j.replies->push_back(to_reply(*reply));
      freeReplyObject(reply);
      // A demoted master: the reply stays an error, later commands go to the
      // master the Sentinels name now.
      if (master != nullptr && j.replies->back().kind == Reply::Kind::error &&
          j.replies->back().text.starts_with("READONLY")) {
        readonly = true;
      }
    }
    if (error) break;
  }
  // A job cut short fails whole, and so do those queued behind it.
  for (size_t k = answered; k < batch.size(); ++k) {
    batch[k]->replies->clear();
    batch[k]->error = error;
  }
  if (master != nullptr && (readonly || (error && lane.c))) master->forget(lane.generation);
  if (error || readonly) lane.c.reset();
  lane.last_used = now;
}

}  // namespace velmora::store::redis
