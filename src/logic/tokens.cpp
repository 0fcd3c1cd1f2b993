#include "logic/tokens.hpp"

namespace logic {

bool has_date_shape(const char32_t* text, std::size_t length, is_decimal_fn is_decimal) {
  // Ten characters, or ten and the one line feed that $ may stand before.
  if (length == max_date_shape_length) {
    if (text[10] != U'\n') return false;
  } else if (length != 10) {
    return false;
  }
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (text[i] != U'-') return false;
    } else if (!is_decimal(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace logic
