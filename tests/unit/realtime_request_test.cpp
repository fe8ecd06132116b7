/*
 * Compares the JSON text of a realtime request with exact strings, one parameterised case per kind
 * of character in the serial. The text has no spaces, keeps the order sn, type, msid, and escapes
 * HTML characters, line separators and control characters while leaving other Unicode as it is.
 */
#include <gtest/gtest.h>

#include <string>

#include "controllers/MqttServer/mqtt_server_struct.hpp"

namespace velmora::controllers::MqttServer {
namespace {

struct JsonCase {
  std::string name;
  Rt_Realtime request;
  std::string json;
};

class RealtimeRequestJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(RealtimeRequestJson, IsCompactWithKeysInOrder) {
  EXPECT_EQ(to_json_text(GetParam().request), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RealtimeRequestJson,
    ::testing::Values(
        JsonCase{"Plain", {"SN20240001", 0, 123}, R"({"sn":"SN20240001","type":0,"msid":123})"},
        JsonCase{"EmptySerial", {"", 0, 1}, R"({"sn":"","type":0,"msid":1})"},
        JsonCase{
            "QuoteAndBackslash", {"a\"b\\c", 0, 9998}, R"({"sn":"a\"b\\c","type":0,"msid":9998})"},
        JsonCase{
            "HtmlCharacters", {"<a>&", 0, 7}, R"({"sn":"\u003ca\u003e\u0026","type":0,"msid":7})"},
        JsonCase{"LineSeparators",
                 {"x\xe2\x80\xa8y\xe2\x80\xa9", 0, 7},
                 R"({"sn":"x\u2028y\u2029","type":0,"msid":7})"},
        JsonCase{"InvalidUtf8",
                 {"a\xff"
                  "b",
                  0, 7},
                 R"({"sn":"a\ufffdb","type":0,"msid":7})"},
        JsonCase{
            "ControlCharacter", {"a\nb\x01", 0, 7}, R"({"sn":"a\nb\u0001","type":0,"msid":7})"},
        JsonCase{"OtherUnicodeUnescaped", {"冷链", 0, 42}, R"({"sn":"冷链","type":0,"msid":42})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::controllers::MqttServer
