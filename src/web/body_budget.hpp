#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "web/url.hpp"

namespace velmora::web {

/// The bytes of request bodies that all requests together may hold in
/// memory at once. Requests take their share through a Reservation, which
/// gives it back when it ends.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t bytes) : total_(bytes), left_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  /// The whole budget: no single body can hold more.
  uint64_t total() const { return total_; }

  /// The bytes still free.
  uint64_t left() const { return left_.load(std::memory_order_relaxed); }

  class Reservation {
   public:
    explicit Reservation(BodyBudget& budget) : budget_(&budget) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    /// Takes `n` more bytes. Returns false, reservation unchanged, when the
    /// budget has too little left.
    [[nodiscard]] bool grow_by(uint64_t n);

    /// Takes `n` more bytes, or, when the budget has too little left, gives
    /// every reserved byte back in the same step and returns false.
    [[nodiscard]] bool grow_or_release(uint64_t n);

    /// Gives `n` of the reserved bytes back (all of them at most).
    void shrink_by(uint64_t n);

    /// Gives every reserved byte back, then runs what after_release() set.
    void release();

    /// Sets what runs once when the reservation is released (as it ends).
    void after_release(std::function<void()> f) { after_release_ = std::move(f); }

    uint64_t bytes() const { return bytes_; }
    const BodyBudget& budget() const { return *budget_; }

   private:
    BodyBudget* budget_;
    uint64_t bytes_ = 0;
    std::function<void()> after_release_;
  };

 private:
  bool take(uint64_t n);
  bool take_or_give(uint64_t n, uint64_t held);
  void give(uint64_t n) { left_.fetch_add(n, std::memory_order_relaxed); }

  const uint64_t total_;
  std::atomic<uint64_t> left_;
};

/// The heap bytes one body holds, counted against a limit of its own and,
/// when given, taken from a reservation of the shared budget. Memory is
/// counted before it is allocated. When the budget refuses, the whole
/// reservation goes back in that step (the buffers follow when the body's
/// reader lets go of them, without waiting on the network): bodies refused at
/// the same moment would otherwise each keep the others' room taken, and
/// none of them might complete.
class BodyMemory {
 public:
  enum class Result { ok, too_large, over_budget };

  /// `reservation` may be null: only `limit` applies then.
  BodyMemory(uint64_t limit, BodyBudget::Reservation* reservation)
      : limit_(limit), reservation_(reservation) {}
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  /// Accounts for a block of `from` heap bytes replaced by one of `to`; when
  /// the old block is large both live while the contents move, so the budget
  /// must hold both for a moment. too_large (nothing changes) when the held
  /// bytes would pass the limit; over_budget (the reservation is given back)
  /// when the budget cannot give the room. Either is final for the body.
  [[nodiscard]] Result resize(uint64_t from, uint64_t to);

  /// Appends `data` to `s`, growing its buffer by half again when it must
  /// grow (exactly, not by the library's doubling), the growth counted first.
  /// On a refusal `s` is unchanged.
  [[nodiscard]] Result append(std::string& s, std::string_view data);

  /// Gives back what `s` holds beyond its text, when that is worth a copy.
  [[nodiscard]] Result fit(std::string& s);

  /// Heap bytes held now: buffer capacities, not sizes, with the
  /// allocator's own overhead.
  uint64_t held() const { return held_; }

  /// What the allocator takes for a request of `n` bytes (0 for none).
  static uint64_t heap_bytes(uint64_t n);

  /// What a string of capacity `capacity` holds on the heap (0 while its
  /// text fits inside the string object).
  static uint64_t string_bytes(size_t capacity);

 private:
  uint64_t limit_;
  BodyBudget::Reservation* reservation_;
  uint64_t held_ = 0;
};

/// Form fields built piece by piece as a body arrives, every heap byte they
/// hold counted in a BodyMemory: names, values, and the entries themselves.
class FormFields {
 public:
  using Result = BodyMemory::Result;

  explicit FormFields(BodyMemory& memory) : memory_(memory) {}

  /// Starts a field with an empty name and value; a refusal adds none.
  [[nodiscard]] Result open();
  /// Appends to the name, or the value, of the last field opened.
  [[nodiscard]] Result append_name(std::string_view data);
  [[nodiscard]] Result append_value(std::string_view data);
  /// Ends the last field: the room its growth left unused goes back.
  [[nodiscard]] Result close();

  const Values& fields() const { return fields_; }
  /// The fields, moved out; their memory stays counted.
  Values take() { return std::move(fields_); }

 private:
  BodyMemory& memory_;
  Values fields_;
};

/// Makes large buffers that bodies free go back to the system at once: from
/// 128 KiB up, each is mapped on its own for the life of the process. Call
/// once at start, before the server runs.
void return_freed_body_memory();

/// Hands pages freed inside the allocator's heaps back to the system; for
/// after a large body was let go.
void trim_freed_body_memory();

}  // namespace velmora::web
