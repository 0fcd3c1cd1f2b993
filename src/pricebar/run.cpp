#include "pricebar/command.hpp"

namespace pricebar {

PRICEBAR_ENTRY(argmap) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "argmap");
  return nullptr;
}

PRICEBAR_ENTRY(run) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "run");
  return nullptr;
}

PRICEBAR_ENTRY(run_yfinance) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "run_yfinance");
  return nullptr;
}

}  // namespace pricebar
