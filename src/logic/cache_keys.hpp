// The parts of the bar cache's keys that the cache reads back:
//
//   period_field("AAPL:day:none:count_250")  -> "day"    (second ":" field)
//   period_field("AAPL")                     -> "day"    (no ":" at all)
//   read_count_text("250")                   -> {number, 250}
//   is_stale(age, limit)                     -> age > limit
//
// The templates work on a run of code units of any width (one byte of UTF-8,
// or the 1-, 2- and 4-byte units of an interpreter string), because ":",
// "_", digits and signs are ASCII and never part of a longer character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace logic {

// Seconds after which an entry of a period that STALE_AFTER lacks is stale.
inline constexpr long long default_stale_after = 86400;

// An entry is fresh while its age is at most the limit.
constexpr bool is_stale(double age, double limit) noexcept { return age > limit; }

// Where the period field of a key lies: from `begin` to `end` (code units).
// `found` is false for a key without ":", whose period is "day".
struct field_span {
  bool found = false;
  std::size_t begin = 0;
  std::size_t end = 0;
};

template <class Unit>
constexpr field_span period_span(const Unit* key, std::size_t size) noexcept {
  std::size_t first = 0;
  while (first < size && key[first] != Unit(':')) ++first;
  if (first == size) return {};
  std::size_t second = first + 1;
  while (second < size && key[second] != Unit(':')) ++second;
  return {true, first + 1, second};
}

// The period field of a UTF-8 key, or "day" for a key without ":".
std::string_view period_field(std::string_view key) noexcept;

// How the count text after a key's last "_" reads as a decimal integer.
enum class count_text {
  number,     // plain ASCII digits with an optional sign: `value` holds it
  not_number, // no reading of the text gives an integer
  unsure,     // whitespace, "_" separators, other digits or a long number:
              // the interpreter's own reading decides
};

struct count_reading {
  count_text kind = count_text::unsure;
  long long value = 0;
};

namespace detail {
constexpr bool is_ascii_digit(std::uint32_t c) noexcept { return c >= '0' && c <= '9'; }
// Characters that may appear in text the interpreter reads as an integer:
// digits, signs, "_" and whitespace (ASCII 0x1c to 0x1f included).
constexpr bool may_be_in_number(std::uint32_t c) noexcept {
  return is_ascii_digit(c) || c == '+' || c == '-' || c == '_' || c == ' ' ||
         (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
}
}  // namespace detail

template <class Unit>
constexpr count_reading read_count_text(const Unit* text, std::size_t size) noexcept {
  if (size == 0) return {count_text::not_number, 0};
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == Unit('+') || text[0] == Unit('-')) {
    negative = text[0] == Unit('-');
    i = 1;
  }
  // Up to 18 digits always fit a long long.
  bool plain = i < size && size - i <= 18;
  for (std::size_t j = i; plain && j < size; ++j) {
    if (!detail::is_ascii_digit(static_cast<std::uint32_t>(text[j]))) plain = false;
  }
  if (plain) {
    long long v = 0;
    for (std::size_t j = i; j < size; ++j) {
      v = v * 10 + static_cast<long long>(static_cast<std::uint32_t>(text[j]) - '0');
    }
    return {count_text::number, negative ? -v : v};
  }
  for (std::size_t j = 0; j < size; ++j) {
    auto c = static_cast<std::uint32_t>(text[j]);
    // Past ASCII lie other decimal digits and whitespace: let the interpreter read it.
    if (c >= 0x80) return {count_text::unsure, 0};
    if (!detail::may_be_in_number(c)) return {count_text::not_number, 0};
  }
  return {count_text::unsure, 0};
}

count_reading read_count_text(std::string_view text) noexcept;

}  // namespace logic
