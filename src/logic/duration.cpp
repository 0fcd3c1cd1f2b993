/*
 * Turns a bar count into look-back days and a day count into duration text, both rounded up; the
 * integer product is checked for overflow before any floating-point step.
 */
#include "logic/duration.hpp"

#include <climits>
#include <cmath>

namespace logic {

namespace {

bool multiply(long long a, long long b, long long& out) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_mul_overflow(a, b, &out);
#else
  if (a == 0 || b == 0) {
    out = 0;
    return true;
  }
  // LLONG_MIN times -1 does not fit, and the check below would then divide LLONG_MIN by -1, which
  // is undefined.
  if ((a == -1 && b == LLONG_MIN) || (b == -1 && a == LLONG_MIN)) return false;
  // Wrapping product (two's complement since C++20), checked by dividing back.
  long long p = static_cast<long long>(static_cast<unsigned long long>(a) *
                                       static_cast<unsigned long long>(b));
  if (p / b != a) return false;
  out = p;
  return true;
#endif
}

}  // namespace

std::string calc_duration(long long days) {
  if (days <= 365) return std::to_string(days) + " D";
  double years = std::ceil(static_cast<double>(days) / 365.0);
  return std::to_string(static_cast<long long>(years)) + " Y";
}

std::optional<long long> back_days(long long count, long long bar_sec, double factor) {
  long long product = 0;
  if (!multiply(count, bar_sec, product)) return std::nullopt;
  // 250 bars of 86400 seconds with factor 1.5 give 21600000 * 1.5 / 86400 = 375 days, which
  // calc_duration writes as "2 Y".
  double days = std::ceil(static_cast<double>(product) * factor / 86400.0);
  // 2**63 as a double; everything below it converts exactly.
  if (!std::isfinite(days) || days >= 9223372036854775808.0 || days < -9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<long long>(days);
}

}  // namespace logic
