/*
 * Supplies the error category behind Kind, so that error codes of different modules can be
 * compared with one shared set of meanings.
 */
#include "error/kind.hpp"

#include <string>

namespace velmora::error {
namespace {

class KindCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmora"; }
  std::string message(int value) const override {
    switch (static_cast<Kind>(value)) {
      case Kind::outage:
        return "service unavailable";
      case Kind::rejected:
        return "request rejected";
      case Kind::bad_input:
        return "bad input";
      case Kind::internal:
        return "internal failure";
    }
    // Reached for a value outside the enum, such as 0.
    return "unknown failure";
  }
};

}  // namespace

const std::error_category& kind_category() {
  // Categories compare by address, so there must be a single instance; a function-local static is
  // also initialised thread-safely on first use.
  static const KindCategory category;
  return category;
}

// The standard library finds this by argument-dependent lookup when an error_code is compared with
// a Kind, as is_outage does.
std::error_condition make_error_condition(Kind k) { return {static_cast<int>(k), kind_category()}; }

}  // namespace velmora::error
