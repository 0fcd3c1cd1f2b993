/*
 * Checks two steps of working out a look-back: back_days turns a number of bars into whole days,
 * and calc_duration writes a number of days as text in days or years. The rows sit in local tables
 * and are tested with non-fatal checks, so one wrong row does not hide the others.
 */
#include "logic/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct DurationCase {
  long long days;
  const char* text;
};

// The unit changes between 365 and 366: 366 / 365 is just over 1 and rounds up to "2 Y", 730 is
// exactly two years, and 731 already gives "3 Y". Zero and negative numbers stay in days.
TEST(CalcDuration, DaysUpTo365ThenWholeYearsRoundedUp) {
  const DurationCase cases[] = {
      {-5, "-5 D"},  {0, "0 D"},    {1, "1 D"},    {140, "140 D"},  {365, "365 D"},
      {366, "2 Y"},  {730, "2 Y"},  {731, "3 Y"},  {1114, "4 Y"},   {3650, "10 Y"},
      {-1000000, "-1000000 D"},     {logic::max_exact_days, "24677258232168 Y"},
  };
  for (const auto& c : cases) EXPECT_EQ(logic::calc_duration(c.days), c.text) << c.days;
}

struct BackDaysCase {
  long long count;
  long long bar_sec;
  double factor;
  long long days;
};

// The look-back of each period's default count and of counts typed by hand;
// the order of operations decides the near-integer rows (day 250, day 260).
TEST(BackDays, ProductTimesFactorOverOneDayRoundedUp) {
  // For example, 130 bars of 3600 seconds are 468000 seconds, or 5.42 days, which gives 6.
  // Rounding goes towards the larger number, and a negative count is passed through: -5 days times
  // 1.4 is -7.
  const BackDaysCase cases[] = {
      {120, 60, 1.0, 1},           {78, 300, 1.0, 1},         {130, 900, 1.0, 2},
      {130, 1800, 1.0, 3},         {130, 3600, 1.0, 6},       {250, 86400, 1.4, 350},
      {156, 604800, 1.02, 1114},   {60, 2592000, 1.0, 1800},  {120, 2592000, 1.0, 3600},
      {100, 60, 1.0, 1},           {100, 3600, 1.0, 5},       {100, 86400, 1.0, 100},
      {100, 604800, 1.0, 700},     {100, 2592000, 1.0, 3000}, {100, 86400, 1.4, 140},
      {260, 86400, 1.4, 364},      {261, 86400, 1.4, 366},    {300, 86400, 1.4, 420},
      {52, 604800, 1.02, 372},     {500, 3600, 1.0, 21},      {12, 2592000, 1.0, 360},
      {200, 300, 1.0, 1},          {0, 86400, 1.4, 0},        {-5, 86400, 1.4, -7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logic::back_days(c.count, c.bar_sec, c.factor), c.days)
        << c.count << " x " << c.bar_sec << " x " << c.factor;
  }
}

TEST(BackDays, OutOfRangeIsLeftToTheCaller) {
  // The first product, 2 to the power 80, is too large for a long long. In the second the product
  // fits, but the factor carries the result out of range. A NaN factor has no day count at all.
  EXPECT_EQ(logic::back_days(1LL << 40, 1LL << 40, 1.0), std::nullopt);
  EXPECT_EQ(logic::back_days(1LL << 62, 1, 1e10), std::nullopt);
  EXPECT_EQ(logic::back_days(1, 1, std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

}  // namespace
