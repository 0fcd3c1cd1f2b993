/*
 * Forwards UTF-8 views to the header's templates; a returned period may point into the caller's
 * key, which must outlive it.
 */
#include "logic/cache_keys.hpp"

namespace logic {

std::string_view period_field(std::string_view key) noexcept {
  field_span s = period_span(key.data(), key.size());
  if (!s.found) return "day";
  return key.substr(s.begin, s.end - s.begin);
}

count_reading read_count_text(std::string_view text) noexcept {
  return read_count_text(text.data(), text.size());
}

}  // namespace logic
