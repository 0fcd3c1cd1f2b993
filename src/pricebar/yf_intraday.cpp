#include "pricebar/command.hpp"

namespace pricebar {

PRICEBAR_ENTRY(intraday_yfinance) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "intraday_yfinance");
  return nullptr;
}

}  // namespace pricebar
