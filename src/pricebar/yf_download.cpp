#include "pricebar/command.hpp"

namespace pricebar {

PRICEBAR_ENTRY(yf_history) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "yf_history");
  return nullptr;
}

PRICEBAR_ENTRY(normalize_yfinance_df) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "normalize_yfinance_df");
  return nullptr;
}

}  // namespace pricebar
