// A Result read on the wrong side must end the process with a message in every
// build, the release build included (no assert does that), and KB_TRY must
// return the first error unchanged and go on with the value otherwise.

#include "util/result.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace util = kestrun_broadcaster_core::util;

namespace {

using IntResult = util::Result<int, std::string>;
using VoidResult = util::Result<void, std::string>;

struct Point {
  int x = 0;
};

struct WrongSide {
  const char* name;
  std::function<void()> read;
  const char* message;  // regex on stderr
};

// Each lambda reads a side the Result does not hold; the volatile sink keeps
// the read from being thrown away.
volatile int g_sink = 0;

std::vector<WrongSide> wrong_side_cases() {
  return {
      {"value_of_error", [] { IntResult r = util::err(std::string("no")); g_sink = r.value(); },
       "value\\(\\) read on a Result holding an error at .*result_test.cpp:[0-9]+"},
      {"const_value_of_error", [] { const IntResult r = util::err(std::string("no")); g_sink = r.value(); },
       "value\\(\\) read on a Result holding an error"},
      {"moved_value_of_error", [] { IntResult r = util::err(std::string("no")); g_sink = std::move(r).value(); },
       "value\\(\\) read on a Result holding an error"},
      {"error_of_value", [] { IntResult r = 7; g_sink = static_cast<int>(r.error().size()); },
       "error\\(\\) read on a Result holding a value at .*result_test.cpp:[0-9]+"},
      {"moved_error_of_value", [] { IntResult r = 7; g_sink = static_cast<int>(std::move(r).error().size()); },
       "error\\(\\) read on a Result holding a value"},
      {"star_of_error", [] { IntResult r = util::err(std::string("no")); g_sink = *r; },
       "operator\\* used on a Result holding an error"},
      {"arrow_of_error",
       [] {
         util::Result<Point, std::string> r = util::err(std::string("no"));
         g_sink = r->x;
       },
       "operator-> used on a Result holding an error"},
      {"void_value_of_error", [] { VoidResult r = util::err(std::string("no")); r.value(); },
       "value\\(\\) read on a Result holding an error"},
      {"void_error_of_success", [] { VoidResult r; g_sink = static_cast<int>(r.error().size()); },
       "error\\(\\) read on a Result holding a value"},
  };
}

class ResultWrongSide : public testing::TestWithParam<WrongSide> {};

TEST_P(ResultWrongSide, AbortsWithMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().read(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Accesses, ResultWrongSide, testing::ValuesIn(wrong_side_cases()),
                         [](const testing::TestParamInfo<WrongSide>& p) { return p.param.name; });

TEST(Result, RightSideReadsDoNotAbort) {
  IntResult v = 7;
  EXPECT_EQ(v.value(), 7);
  EXPECT_EQ(*v, 7);
  IntResult e = util::err(std::string("no"));
  EXPECT_EQ(e.error(), "no");
  EXPECT_EQ(e.value_or(3), 3);
  VoidResult ok;
  ok.value();
  util::Result<std::unique_ptr<int>, std::string> owned = std::make_unique<int>(5);
  EXPECT_EQ(*std::move(owned).value(), 5);
}

// ---- KB_TRY ------------------------------------------------------------------

IntResult parse_digit(char c) {
  if (c < '0' || c > '9') return util::err(std::string("not a digit: ") + c);
  return c - '0';
}

// Two digits as a number; stops at the first that is not one.
IntResult parse_two(const char* text, int& calls) {
  ++calls;
  KB_TRY(const int tens, parse_digit(text[0]));
  ++calls;
  KB_TRY(int ones, parse_digit(text[1]));
  ++calls;
  return tens * 10 + ones;
}

TEST(KbTry, GoesOnWithTheValueAndReturnsTheFirstError) {
  struct Case {
    const char* text;
    int value;           // when ok
    const char* error;   // when not
    int calls;           // how far it got
  };
  const Case cases[] = {
      {"42", 42, nullptr, 3},
      {"x2", 0, "not a digit: x", 1},
      {"4y", 0, "not a digit: y", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int calls = 0;
    const auto r = parse_two(c.text, calls);
    EXPECT_EQ(calls, c.calls);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The error converts to the caller's own error type, and an existing variable
// can take the value.
struct Wrapped {
  std::string text;
  explicit Wrapped(std::string t) : text(std::move(t)) {}
};

util::Result<std::unique_ptr<int>, Wrapped> boxed(char c) {
  int digit = -1;
  KB_TRY(digit, parse_digit(c));
  return std::make_unique<int>(digit);
}

TEST(KbTry, ConvertsTheErrorAndAssignsAnExistingVariable) {
  auto ok = boxed('9');
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, 9);
  auto bad = boxed('z');
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "not a digit: z");
}

VoidResult step(std::vector<int>& done, int id, bool ok) {
  if (!ok) return util::err("step " + std::to_string(id) + " failed");
  done.push_back(id);
  return {};
}

VoidResult three_steps(std::vector<int>& done, int failing) {
  for (int id = 1; id <= 3; ++id) KB_TRY_VOID(step(done, id, id != failing));
  KB_TRY_VOID(parse_digit('5'));  // a value-carrying Result whose value is dropped
  return {};
}

TEST(KbTry, VoidFormStopsAtTheFirstFailure) {
  std::vector<int> done;
  const auto r = three_steps(done, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "step 2 failed");
  EXPECT_EQ(done, (std::vector<int>{1}));

  done.clear();
  EXPECT_TRUE(three_steps(done, 0).has_value());
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
}

}  // namespace
