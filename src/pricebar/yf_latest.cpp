#include "pricebar/command.hpp"

namespace pricebar {

PRICEBAR_ENTRY(pricebar_yfinance) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "pricebar_yfinance");
  return nullptr;
}

}  // namespace pricebar
