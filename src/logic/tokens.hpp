// Shapes of the words a query is made of, over code points, so that the
// character classes of the interpreter can be injected.
#pragma once

#include <cstddef>

namespace logic {

using is_decimal_fn = bool (*)(char32_t);

// True when the code points match ^\d{4}-\d{2}-\d{2}$ as the interpreter's
// regular-expression engine matches it: \d is any character for which
// `is_decimal` is true, and $ also matches just before one final line feed.
bool has_date_shape(const char32_t* text, std::size_t length, is_decimal_fn is_decimal);

// The longest text that can have the date shape (a date and a line feed).
inline constexpr std::size_t max_date_shape_length = 11;

}  // namespace logic
