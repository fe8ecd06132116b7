// The settings reader and the settings table on arbitrary file contents.
// Includes are served from memory: a name ending in ".conf" holds the input again (bounded by the
// reader's own depth limit), any other name cannot be read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "conf/ini.hpp"
#include "conf/settings.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto reader = [content](const std::string& path, std::string& out, std::string& error) {
    if (!path.ends_with(".conf")) {
      error = path + ": No such file or directory";
      return false;
    }
    out = content;
    return true;
  };
  velmora::conf::Ini ini;
  auto error = ini.parse(content, "/etc/velmora", reader);
  if (error) FUZZ_CHECK(!error->message.empty());
  for (std::string_view key : {"HTTPPort", "RunMode", "MqttServer_Address", "k"}) {
    const std::string text = ini.text(key, "prod");
    const int64_t number = ini.integer(key, "dev");
    (void)text;
    (void)number;
  }
  // Every setting as start-up takes it: a number it takes lies in its
  // bounds unless it is passed on with a problem, and an unset key has none.
  using namespace velmora::conf;
  for (const Setting& s : kSettings) {
    const Resolved r = resolve(s, ini, "prod");
    if (r.written.empty()) FUZZ_CHECK(r.problem.empty());
    if (s.kind == Kind::number && r.problem.empty()) {
      FUZZ_CHECK(r.number >= s.min && r.number <= s.max);
    }
    if (s.kind == Kind::list) FUZZ_CHECK(!r.items.empty() || s.fallback.empty());
  }
  return 0;
}
