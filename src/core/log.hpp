// Log lines through the module's loguru `logger`, looked up at each use:
//
//   log(module, PB_TEXT("info"), "[{}] intraday", symbol);
//   log(module, PB_TEXT("info"), PB_TEXT("[{}] intraday"), symbol);  // interned format
//
// loguru fills the "{}" placeholders from the positional values.
#pragma once

#include "core/call.hpp"

namespace core {

template <class... A>
void log(handle module, PyObject* level, PyObject* format, A... values) {
  object logger = global(module, PB_TEXT("logger"));
  call_method(logger, level, handle(format), handle(values)...);
}

// `format` must be a string literal (its text is made once and kept).
template <class... A>
void log(handle module, PyObject* level, const char* format, A... values) {
  log(module, level, literal_text(format), values...);
}

}  // namespace core
