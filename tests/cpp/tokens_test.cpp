/*
 * Checks which texts has_date_shape accepts as a date of four, two and two digits joined by
 * hyphens. The digit test is passed in as a function, so these tests supply a small one of their
 * own and reach the code under test through one helper.
 */
#include "logic/tokens.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Stands in for the interpreter's decimal test: ASCII digits and the
// Arabic-Indic digits U+0660..U+0669.
bool is_decimal(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= 0x660 && c <= 0x669);
}

bool shaped(const std::u32string& s) {
  return logic::has_date_shape(s.data(), s.size(), is_decimal);
}

struct ShapeCase {
  std::u32string text;
  bool shaped;
};

// One line feed at the end is allowed, but not two, and not a carriage return or a space. Month
// and day ranges are not looked at, so "0000-99-99" passes.
TEST(DateShape, FourTwoTwoDigitsWithOptionalFinalLineFeed) {
  const ShapeCase cases[] = {
      {U"2025-01-05", true},
      {U"2025-02-30", true},  // only the shape is tested
      {U"0000-99-99", true},
      {U"2025-01-05\n", true},
      {U"\u0662\u0660\u0662\u0665-\u0660\u0661-\u0660\u0665", true},
      {U"", false},
      {U"2025-1-5", false},
      {U"20250105", false},
      {U" 2025-01-05", false},
      {U"2025-01-05 ", false},
      {U"2025-01-05T10:00", false},
      {U"2025-01-05\n\n", false},
      {U"2025-01-05\r", false},
      {U"2025/01/05", false},
      {U"2025-01-0a", false},
      {U"today", false},
  };
  for (const auto& c : cases) {
    // The text is narrowed to char only for the failure message; the check itself uses the full
    // characters.
    EXPECT_EQ(shaped(c.text), c.shaped) << std::string(c.text.begin(), c.text.end());
  }
}

}  // namespace
