// The cached limit-set document decoder. Whatever set it yields, decoding
// the JSON written for that set must yield the same set: equal limits (so
// -0 and 0 count as one) and the same time to the second, as written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

bool same(const DeviceSensorParameter_R& a, const DeviceSensorParameter_R& b) {
  return a.T_Tlower == b.T_Tlower && a.T_Tupper == b.T_Tupper && a.T_RHlower == b.T_RHlower &&
         a.T_RHupper == b.T_RHupper && a.T_enprel == b.T_enprel && a.T_tprel == b.T_tprel &&
         a.T_tpreu == b.T_tpreu && a.T_hprel == b.T_hprel && a.T_hpreu == b.T_hpreu &&
         a.T_en == b.T_en && a.T_free == b.T_free && a.T_time.local_text() == b.T_time.local_text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto first =
      decode_DeviceSensorParameter_R(std::string_view(reinterpret_cast<const char*>(data), size));
  bool failed = false;
  const std::string doc = encoded(first, failed);
  if (failed) return 0;  // a time outside the years the writer writes
  const auto second = decode_DeviceSensorParameter_R(doc);
  if (!same(first, second)) {
    std::fprintf(stderr, "first: %s\nagain: %s\n", doc.c_str(), encoded(second, failed).c_str());
  }
  FUZZ_CHECK(same(first, second));
  return 0;
}
