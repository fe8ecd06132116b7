// The cached limit-set document decoder. Whatever it yields, writing that
// set and decoding it again must yield the same set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/writer.hpp"
#include "models/Device/device_sensor_parameter.hpp"

using namespace velmora::models::Device;

namespace {

std::string encoded(const DeviceSensorParameter_R& r, bool& failed) {
  velmora::json::Writer w(false);
  write_json(w, r);
  failed = w.failed();
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first =
      decode_DeviceSensorParameter_R(std::string_view(reinterpret_cast<const char*>(data), size));
  bool failed = false;
  const std::string doc = encoded(first, failed);
  if (failed) return 0;  // a limit the writer cannot represent (NaN, infinity)
  const std::string again = encoded(decode_DeviceSensorParameter_R(doc), failed);
  FUZZ_CHECK(!failed);
  FUZZ_CHECK(again == doc);
  return 0;
}
