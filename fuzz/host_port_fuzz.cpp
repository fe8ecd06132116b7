// The host:port parser under every rule its callers use. What it takes must
// come back the same when written out again ("[v6]:port" for an IPv6 host).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "text/host_port.hpp"

using namespace velmora::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const HostPortRule rules[] = {
      {},
      {.port_optional = true, .default_port = 1883, .zero_port = false, .empty_host = {}},
      {.port_optional = false, .default_port = 0, .zero_port = true, .empty_host = {}},
      {.port_optional = false, .default_port = 0, .zero_port = false, .empty_host = "127.0.0.1"},
  };
  for (const HostPortRule& rule : rules) {
    HostPort first;
    const std::error_code ec = parse_host_port(s, first, rule);
    // A refusal must come from the parser's own category and carry text, whichever rule is in
    // force.
    if (ec) {
      FUZZ_CHECK(ec.category() == host_port_category());
      FUZZ_CHECK(!ec.message().empty());
      continue;
    }
    FUZZ_CHECK(!first.host.empty());
    // Port 0 may come out only where the rule lets it be written, or where an omitted port takes a
    // default that is itself 0.
    FUZZ_CHECK(first.port != 0 || rule.zero_port || (rule.port_optional && rule.default_port == 0));
    // A colon in the host means IPv6: unbracketed, "::1" with port 80 would become "::1:80", where
    // the port's start is unclear.
    const bool v6 = first.host.find(':') != std::string::npos;
    const std::string again =
        (v6 ? "[" + first.host + "]" : first.host) + ":" + std::to_string(first.port);
    HostPort second;
    // The text now spells out host and port, so the same rule must take it without using a
    // default.
    FUZZ_CHECK(!parse_host_port(again, second, rule));
    FUZZ_CHECK(second.host == first.host && second.port == first.port);
  }
  return 0;
}
