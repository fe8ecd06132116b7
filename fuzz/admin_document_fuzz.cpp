// The cached account document decoder. What it accepts must survive the
// encoder: decoding the re-encoded account gives the same document again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "models/Account/admin.hpp"

using namespace velmora::models::Account;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = decode_admin_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  auto [doc, err] = encode_admin_document(*first);
  if (err) return 0;  // a time outside the years the encoder writes
  auto second = decode_admin_document(doc);
  FUZZ_CHECK(second.has_value());
  auto [again, err2] = encode_admin_document(*second);
  FUZZ_CHECK(!err2);
  if (again != doc) std::fprintf(stderr, "first: %s\nagain: %s\n", doc.c_str(), again.c_str());
  FUZZ_CHECK(again == doc);
  return 0;
}
