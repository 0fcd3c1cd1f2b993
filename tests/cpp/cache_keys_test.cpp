/*
 * Checks how the period and the count are read out of cache key text, and when an age counts as
 * stale. Two tables of rows feed parameterised tests, so each row runs and is reported as a test
 * of its own. Plain tests cover keys in wider character types and the staleness limit. No state is
 * shared between tests, so they can run in any order.
 */
#include "logic/cache_keys.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

struct period_case {
  std::string_view key;
  std::string_view period;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside the
// struct. It makes a failing row show its key instead of raw bytes.
void PrintTo(const period_case& c, std::ostream* os) { *os << '"' << c.key << '"'; }

class PeriodField : public ::testing::TestWithParam<period_case> {};

// A missing field and an empty one differ: "AAPL" has no colon and falls back to "day", while
// "AAPL:" has an empty second field and gives "".
TEST_P(PeriodField, IsTheSecondColonField) {
  EXPECT_EQ(logic::period_field(GetParam().key), GetParam().period);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PeriodField,
    ::testing::Values(period_case{"AAPL:day:none:count_250", "day"},
                      period_case{"AAPL:intraday:rth", "intraday"},
                      period_case{"AAPL:1m:adj:2025-01-01_2025-06-01", "1m"},
                      period_case{"AAPL", "day"},  // no ":" at all
                      period_case{"", "day"},
                      period_case{"AAPL:", ""},      // a single trailing ":"
                      period_case{":week", "week"},  // to the end with one ":"
                      period_case{"::x", ""},
                      period_case{"AB:C:day:none:count_250", "C"},  // a ":" in the symbol shifts it
                      period_case{"\xc3\x9c:\xc3\xa9t\xc3\xa9:x", "\xc3\xa9t\xc3\xa9"}));

// Positions count units of the given character type, not bytes. The two symbol characters are at 0
// and 1 and the colon at 2, so "week" starts at 3 and ends before 7.
TEST(PeriodSpan, WorksOnWideUnits) {
  const char32_t key[] = U"\u00dc\U0001F600:week:none";
  logic::field_span s = logic::period_span(key, std::char_traits<char32_t>::length(key));
  // A fatal check, because begin and end are worth comparing only when a field was found.
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.begin, 3u);
  EXPECT_EQ(s.end, 7u);
  const char16_t plain[] = u"plain";
  EXPECT_FALSE(logic::period_span(plain, 5).found);
}

// The value has a meaning only in rows of kind number; the other rows carry 0 as a filler that is
// not compared.
struct count_case {
  std::string_view text;
  logic::count_text kind;
  long long value;
};

void PrintTo(const count_case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CountText : public ::testing::TestWithParam<count_case> {};

TEST_P(CountText, ReadsAsTheInterpreterWould) {
  logic::count_reading r = logic::read_count_text(GetParam().text);
  EXPECT_EQ(r.kind, GetParam().kind);
  if (r.kind == logic::count_text::number) {
    EXPECT_EQ(r.value, GetParam().value);
  }
}

using logic::count_text;
// The reading not_number has to be certain, since key_count drops such a key at once. For unsure
// it hands the text to parse_int_text. So "1_000" and " 42 ", which int() accepts, must be unsure,
// and so is "2025-06-01", which int() would refuse. Eighteen digits are still read directly;
// nineteen are not, even when the value would fit a long long.
INSTANTIATE_TEST_SUITE_P(
    Texts, CountText,
    ::testing::Values(count_case{"250", count_text::number, 250},
                      count_case{"0", count_text::number, 0},
                      count_case{"007", count_text::number, 7},
                      count_case{"-5", count_text::number, -5},
                      count_case{"+12", count_text::number, 12},
                      count_case{"999999999999999999", count_text::number, 999999999999999999},
                      count_case{"", count_text::not_number, 0},
                      count_case{"abc", count_text::not_number, 0},
                      count_case{"12a", count_text::not_number, 0},
                      count_case{"2025-06-01", count_text::unsure, 0},  // only signs and digits
                      count_case{"-", count_text::unsure, 0},
                      count_case{"1_000", count_text::unsure, 0},
                      count_case{" 42 ", count_text::unsure, 0},
                      count_case{"1234567890123456789", count_text::unsure, 0},  // 19 digits
                      count_case{"\xd9\xa3", count_text::unsure, 0}));  // ARABIC-INDIC DIGIT THREE

// An age equal to the limit is still fresh, and half a second more is stale. A negative age, as
// after a clock was set back, is fresh too.
TEST(Staleness, IsStrictlyOlderThanTheLimit) {
  EXPECT_FALSE(logic::is_stale(86400.0, 86400.0));
  EXPECT_TRUE(logic::is_stale(86400.5, 86400.0));
  EXPECT_FALSE(logic::is_stale(-10.0, 60.0));
  EXPECT_EQ(logic::default_stale_after, 86400);
}

}  // namespace
