#include "pricebar/command.hpp"

namespace pricebar {

PRICEBAR_ENTRY(pricebar_latest) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "pricebar_latest");
  return nullptr;
}

}  // namespace pricebar
