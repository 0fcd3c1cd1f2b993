// The modules keep process-wide types and interned constants, so they run in
// the main interpreter only. From 3.12 the module slot
// Py_mod_multiple_interpreters says so to the import system; before it, the
// module's exec step refuses a sub-interpreter itself.
#pragma once

#include "core/error.hpp"

namespace core {

inline void require_main_interpreter([[maybe_unused]] const char* module_name) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    raise_format(PyExc_ImportError, "module %s does not support loading in subinterpreters",
                 module_name);
  }
#endif
}

}  // namespace core
