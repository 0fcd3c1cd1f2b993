// Look-back of a broker historical-data request.
#pragma once

#include <optional>
#include <string>

namespace logic {

// Largest day count whose division by 365 is exact in double precision the
// way the interpreter's true division of integers is; callers route larger
// magnitudes through the interpreter's own arithmetic.
inline constexpr long long max_exact_days = 9007199254740992LL;  // 2**53

// "N D" for at most 365 days, else the years rounded up: "N Y".
// Requires |days| <= max_exact_days.
std::string calc_duration(long long days);

// ceil(count * bar_sec * factor / 86400): the integer product, times factor in
// double precision, divided by 86400 in double precision, rounded up.
// nullopt when the product overflows or the result is not a finite number
// that fits a long long; the caller then computes it with Python numbers.
std::optional<long long> back_days(long long count, long long bar_sec, double factor);

}  // namespace logic
