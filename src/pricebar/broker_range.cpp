#include "pricebar/command.hpp"

namespace pricebar {

PRICEBAR_ENTRY(history) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "history");
  return nullptr;
}

}  // namespace pricebar
