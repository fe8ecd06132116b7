#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::web {

/// The bytes of request bodies that all requests together may hold in
/// memory at once. Requests take their share through a Reservation, which
/// gives it back when it ends.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t bytes) : left_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  /// The bytes still free.
  uint64_t left() const { return left_.load(std::memory_order_relaxed); }

  class Reservation {
   public:
    explicit Reservation(BodyBudget& budget) : budget_(&budget) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    /// Grows the reservation to `total` bytes (a smaller total keeps it).
    /// Returns false, reservation unchanged, when the budget has too little left.
    [[nodiscard]] bool grow_to(uint64_t total);

    /// Gives every reserved byte back.
    void release();

    uint64_t bytes() const { return bytes_; }

   private:
    BodyBudget* budget_;
    uint64_t bytes_ = 0;
  };

 private:
  bool take(uint64_t n);
  void give(uint64_t n) { left_.fetch_add(n, std::memory_order_relaxed); }

  std::atomic<uint64_t> left_;
};

}  // namespace velmora::web
