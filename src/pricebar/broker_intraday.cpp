#include "pricebar/command.hpp"

namespace pricebar {

PRICEBAR_ENTRY(intraday) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "intraday");
  return nullptr;
}

}  // namespace pricebar
