#include "pricebar/command.hpp"

namespace pricebar {

PRICEBAR_ENTRY(strip_tz) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "strip_tz");
  return nullptr;
}

}  // namespace pricebar
