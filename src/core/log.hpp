// Log lines through the module's loguru `logger`, looked up at each use:
//
//   log(module, PB_TEXT("info"), "[{}] intraday", symbol);
//
// loguru fills the "{}" placeholders from the positional values.
#pragma once

#include "core/call.hpp"

namespace core {

template <class... A>
void log(handle module, PyObject* level, const char* format, A... values) {
  object logger = global(module, PB_TEXT("logger"));
  object text = require(PyUnicode_FromString(format));
  call_method(logger, level, text, handle(values)...);
}

}  // namespace core
