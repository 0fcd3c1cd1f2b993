#include "pricebar/command.hpp"

namespace pricebar {

PRICEBAR_ENTRY(history_yfinance) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "history_yfinance");
  return nullptr;
}

}  // namespace pricebar
