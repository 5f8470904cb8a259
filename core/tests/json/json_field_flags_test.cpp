// The field flags that leave an absent value out when writing and refuse a
// 32-bit float that narrows to an infinity when reading.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json = kestrun_broadcaster_core::json;

namespace {

struct FlagsSample {
  float level = 1.0f;
  std::optional<float> peak;
  float loose = 0.0f;  // not marked: an overflow reads as an infinity
  std::optional<std::int32_t> note;
  std::optional<std::string> name;
};

// The unnamed pointer only selects this overload by its type. The order of the fields matters: it
// is the order of the written keys and of the elements in the array form.
constexpr auto json_record(const FlagsSample*) {
  using R = FlagsSample;
  return json::record<R>("Sample",
                         json::field("level", &R::level, json::kDefault | json::kFinite),
                         json::field("peak", &R::peak, json::kFinite),
                         json::field("loose", &R::loose, json::kDefault),
                         json::field("note", &R::note, json::kOmitAbsent),
                         json::field("name", &R::name));
}

std::string outcome(std::string_view text) {
  auto r = json::from_text<FlagsSample>(text);
  return r ? std::string("ok") : r.error().to_string();
}

}  // namespace

// The column is that of the number's last character: in `{"level":1e39}` the number fills columns
// 10 to 13. The largest finite float passes with either sign. In the array form a flag follows its
// field's place, so the second element is refused under the flag of `peak`.
TEST(JsonFieldFlags, FiniteFloatsRefuseWhatNarrowsToInfinity) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  const Case cases[] = {
      {R"({"level":3.4028235e38,"peak":-3.4028235e38})", "ok"},
      {R"({"level":1e39})", "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 13"},
      {R"({"peak":-1e39})", "invalid value: floating point `-1e39`, expected a finite f32 at line 1 column 13"},
      {R"({"peak":null})", "ok"},
      {R"({"loose":1e39})", "ok"},
      {R"([1e39])", "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 5"},
      {R"([0.5,1e39])", "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
  // The outcome "ok" above would also fit a value left at its default of 0, so the value itself is
  // checked.
  EXPECT_TRUE(std::isinf(json::from_text<FlagsSample>(R"({"loose":1e39})")->loose));
}

// `peak`, `note` and `name` are all empty here, but just `note` carries `kOmitAbsent`; the other
// two are written as null.
TEST(JsonFieldFlags, OmitAbsentLeavesOutOnlyAMissingValue) {
  FlagsSample s;
  EXPECT_EQ(json::to_text(s), R"({"level":1.0,"peak":null,"loose":0.0,"name":null})");
  // Zero is a present value: what counts is whether the optional holds something.
  s.note = 0;
  EXPECT_EQ(json::to_text(s), R"({"level":1.0,"peak":null,"loose":0.0,"note":0,"name":null})");
  EXPECT_EQ(json::to_pretty(FlagsSample{}).find("note"), std::string::npos);
  // A body without the key reads back to the same record.
  EXPECT_EQ(json::from_text<FlagsSample>(json::to_text(FlagsSample{}))->note, std::nullopt);
}
