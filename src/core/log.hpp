// Log lines through the module's loguru `logger`, looked up at each use:
//
//   log(module, PB_TEXT("info"), "[{}] intraday", symbol);
//   log(module, PB_TEXT("info"), PB_TEXT("[{}] intraday"), symbol);  // interned format
//
// loguru fills the "{}" placeholders from the positional values. It names a
// record after the nearest Python frame, which for a call from C++ is
// whoever called into the module; so each line goes through
// logger.patch(...) that names the record after the module (`name`) and the
// logging method (`function`), the way a Python module's own line reads.
#pragma once

#include "core/call.hpp"

namespace core {

// The module's current `logger`, patched to name its records after `module`
// and `method`; made once for each logger object, module and method.
object named_logger(handle module, PyObject* method);

template <class... A>
void log(handle module, PyObject* level, PyObject* format, A... values) {
  object logger = named_logger(module, level);
  call_method(logger, level, handle(format), handle(values)...);
}

// `format` must be a string literal (its text is made once and kept).
template <class... A>
void log(handle module, PyObject* level, const char* format, A... values) {
  log(module, level, literal_text(format), values...);
}

}  // namespace core
