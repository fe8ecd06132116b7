/*
 * Compares rendered metrics text with exact expectations, from single counters up to the HTTP
 * request metrics. The tests fill a fresh local Registry, so no counts carry over between them,
 * then call render() and check either the whole page or single sample lines in it. Collected
 * families differ in that their samples are produced by a callback during render().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "metrics/metrics.hpp"
#include "ops/service_metrics.hpp"

namespace velmora::ops {
namespace {

using namespace std::chrono_literals;
using metrics::escape_label;
using metrics::format_value;

TEST(MetricsExposition, CountersWithAndWithoutLabels) {
  Registry r;
  r.counter("a_total", "Plain.").with({}).add(3);
  auto& f = r.counter("b_total", "With\\labels\nand lines.", {"route", "code"});
  // Equal label values lead to the same series, so 1 and 0.5 add up to 1.5 on one line.
  f.with({"Data/x", "200"}).add();
  f.with({"Data/x", "200"}).add(0.5);
  // Quote, backslash and newline are escaped in a label value; a raw newline would split the
  // sample line in two.
  f.with({"q\"u\\o\nte", "500"}).add();
  EXPECT_EQ(r.render(),
            "# HELP a_total Plain.\n"
            "# TYPE a_total counter\n"
            "a_total 3\n"
            "# HELP b_total With\\\\labels\\nand lines.\n"
            "# TYPE b_total counter\n"
            "b_total{route=\"Data/x\",code=\"200\"} 1.5\n"
            "b_total{route=\"q\\\"u\\\\o\\nte\",code=\"500\"} 1\n");
}

TEST(MetricsExposition, SameNameIsSameFamily) {
  Registry r;
  r.counter("c_total", "C.", {"x"}).with({"1"}).add();
  // The second registration must hand back the existing family, so the count reaches 2 and HELP
  // and TYPE are printed once.
  r.counter("c_total", "C.", {"x"}).with({"1"}).add();
  EXPECT_EQ(r.render(), "# HELP c_total C.\n# TYPE c_total counter\nc_total{x=\"1\"} 2\n");
}

TEST(MetricsExposition, HistogramBucketsAreCumulativeWithInf) {
  Registry r;
  auto& h = r.histogram("d_seconds", "D.", {"route"}, {0.1, 1}).with({"Login"});
  h.observe(0.05);
  h.observe(0.1);  // a bound belongs to its own bucket (le)
  h.observe(0.5);
  // Above the largest bound, so it shows only under +Inf, whose 4 equals the count. The bucket for
  // 1 holds 3 because it includes the 2 from 0.1.
  h.observe(7);
  EXPECT_EQ(r.render(),
            "# HELP d_seconds D.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{route=\"Login\",le=\"0.1\"} 2\n"
            "d_seconds_bucket{route=\"Login\",le=\"1\"} 3\n"
            "d_seconds_bucket{route=\"Login\",le=\"+Inf\"} 4\n"
            "d_seconds_sum{route=\"Login\"} 7.65\n"
            "d_seconds_count{route=\"Login\"} 4\n");
}

TEST(MetricsExposition, CollectedSamplesAreReadAtEveryScrape) {
  Registry r;
  int calls = 0;
  r.collected("e", "E.", Registry::Type::gauge, {"state"}, [&] {
    ++calls;
    return std::vector<Sample>{{{"open"}, 4}, {{"idle"}, 1}};
  });
  const std::string once = r.render();
  EXPECT_EQ(once, "# HELP e E.\n# TYPE e gauge\ne{state=\"open\"} 4\ne{state=\"idle\"} 1\n");
  r.render();
  // Two renders, two calls: the samples are not cached from the first scrape.
  EXPECT_EQ(calls, 2);
}

TEST(MetricsExposition, SpecialValues) {
  EXPECT_EQ(format_value(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(format_value(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(format_value(std::nan("")), "NaN");
  EXPECT_EQ(format_value(0), "0");
  // Large whole numbers keep their digits instead of turning into exponent form.
  EXPECT_EQ(format_value(12345678), "12345678");
}

TEST(RequestMetrics, LabelsComeFromBoundedSets) {
  Registry r;
  register_service_metrics(r, {});
  RequestMetrics requests(r);
  requests.observe("Data/Device_Sensor_List", "POST", 200, 3ms);
  // An empty route is rendered as "none", and a method outside the known set as "other", so
  // clients cannot create new series by inventing names.
  requests.observe("", "GET", 404, 1ms);
  requests.observe("", "X-\"evil\"", 405, 1ms);  // any token is a method on the wire
  const std::string text = r.render();
  EXPECT_NE(text.find("velmora_http_requests_total{route=\"Data/Device_Sensor_List\","
                      "method=\"POST\",code=\"200\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("velmora_http_requests_total{route=\"none\",method=\"GET\",code=\"404\"} 1\n"),
      std::string::npos);
  EXPECT_NE(
      text.find("velmora_http_requests_total{route=\"none\",method=\"other\",code=\"405\"} 1\n"),
      std::string::npos);
  EXPECT_EQ(text.find("evil"), std::string::npos);
  // Duration is split by route alone, so the 404 and the 405 both land in this count.
  EXPECT_NE(text.find("velmora_http_request_duration_seconds_count{route=\"none\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("velmora_build_info{version=\"" + std::string(build_version()) + "\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("velmora_broker_link_up 0\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::ops
