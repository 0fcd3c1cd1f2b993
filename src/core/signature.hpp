// The inspect.Signature of a function implemented in C++, made from its text
// signature, written as the parameter list of a def:
//
//   "(self, key)"  "(self, data_dir=None)"  "(self, **kwargs)"  "(pair, /)"  "()"
//
// Defaults are None, True or False. Annotations come from the function's
// `__annotations__` mapping (parameter names and "return"), as inspect takes
// them from a def.
#pragma once

#include "core/error.hpp"

namespace core {

// inspect.Signature built through inspect's public classes; `annotations` may
// be empty (none declared). A text that is not such a list raises SystemError.
object signature_from_text(const char* text, handle annotations);

}  // namespace core
