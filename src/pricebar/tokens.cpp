#include "pricebar/command.hpp"

namespace pricebar {

PRICEBAR_ENTRY(is_date) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "is_date");
  return nullptr;
}

PRICEBAR_ENTRY(is_period) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "is_period");
  return nullptr;
}

PRICEBAR_ENTRY(parse_date) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "parse_date");
  return nullptr;
}

PRICEBAR_ENTRY(calc_duration) {
  (void)module; (void)args; (void)nargs; (void)kwnames;
  PyErr_SetString(PyExc_NotImplementedError, "calc_duration");
  return nullptr;
}

}  // namespace pricebar
