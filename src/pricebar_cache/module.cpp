// tarnwick.gateway.pricebar_cache
//
//   import os
//   import time
//   from pathlib import Path
//   from toolbin.dualcache import DualCache
//   STALE_AFTER = {"1m": 60, ..., "intraday": 120}
//   class PricebarCache: ...            # cache_class.cpp
#include "core/interpreter.hpp"
#include "core/call.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "pricebar_cache/methods.hpp"

namespace pricebar_cache {
namespace {

// This text is the module's __doc__ at run time, so an edit here shows up in Python's help().
const char module_doc[] =
    "Cache of bar-query results, kept in the two-level store (memory plus disk).\n"
    "\n"
    "Cache key scheme:\n"
    "    <symbol>:<period>:<adjust>:count_<N>       e.g. AAPL:day:none:count_250\n"
    "    <symbol>:<period>:<adjust>:<start>_<end>   e.g. AAPL:day:none:2025-01-01_2025-06-01\n"
    "\n"
    "Storage:\n"
    "    An in-memory level in front of a disk level at ~/.tarnwick/cache-pricebar/.\n"
    "\n"
    "Staleness:\n"
    "    get() discards entries older than the STALE_AFTER time of their period;\n"
    "    try_larger_count() inherits that check through get().\n";

// The period is spelled as in the second field of a key. That is why "intraday" has a row beside
// the bar lengths: it is the second field of "AAPL:intraday:rth".
struct stale_row {
  const char* period;
  long seconds;
};

// Weekly bars go stale after three days, monthly and yearly after seven.
constexpr stale_row stale_rows[] = {
    {"1m", 60},       {"5m", 300},      {"15m", 900},     {"30m", 1800},   {"1h", 3600},
    {"day", 86400},   {"week", 259200}, {"month", 604800}, {"year", 604800}, {"intraday", 120},
};

// PyModule_AddObjectRef takes a reference of its own and leaves the caller's alone, so a temporary
// object can be passed as the value. A failure is thrown, which ends exec_module at that name.
void bind(core::handle module, const char* name, core::handle value) {
  core::require(PyModule_AddObjectRef(module.ptr(), name, value.ptr()));
}

// from <package> import <name>, with the interpreter's own error for a missing name.
core::object import_from(core::handle module, const char* package, const char* name) {
  core::object pkg_name = core::require(PyUnicode_FromString(package));
  core::object attr = core::require(PyUnicode_FromString(name));
  core::object fromlist = core::require(PyTuple_Pack(1, attr.ptr()));
  // The non-empty fromlist makes the import return the innermost module. Without it
  // "toolbin.dualcache" would give back the package toolbin, and the lookup of DualCache would be
  // made on the wrong object. Level 0 makes the import absolute.
  core::object mod = core::require(PyImport_ImportModuleLevelObject(
      pkg_name.ptr(), PyModule_GetDict(module.ptr()), nullptr, fromlist.ptr(), 0));
  PyObject* value = PyObject_GetAttr(mod.ptr(), attr.ptr());
  if (value == nullptr) {
    // Only a missing attribute becomes an ImportError. Any other exception raised by the lookup
    // goes on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) core::throw_current();
    PyErr_Clear();
    core::raise_format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, package);
  }
  // PyObject_GetAttr returned a new reference, and the object takes it over without adding
  // another.
  return core::steal(value);
}

// Fills a new, ordinary dict in the order of the rows. The dict takes its own references, so each
// int can be released at the end of its pass.
core::object build_stale_after() {
  core::object table = core::require(PyDict_New());
  for (const stale_row& row : stale_rows) {
    core::object seconds = core::require(PyLong_FromLong(row.seconds));
    core::require(PyDict_SetItemString(table.ptr(), row.period, seconds.ptr()));
  }
  return table;
}

// Runs once the module object exists. The names are bound one after another, with the class last,
// so its globals are already in place when build_cache_class receives the module. An exception in
// any step is turned into -1 by the guard, and the import fails.
int exec_module(PyObject* m) {
  return core::guard(
      [m]() -> int {
        core::require_main_interpreter("pricebar_cache");
        core::handle module(m);
        bind(module, "os", core::require(PyImport_ImportModule("os")));
        bind(module, "time", core::require(PyImport_ImportModule("time")));
        bind(module, "Path", import_from(module, "pathlib", "Path"));
        bind(module, "DualCache", import_from(module, "toolbin.dualcache", "DualCache"));
        bind(module, "STALE_AFTER", build_stale_after());
        bind(module, "PricebarCache", build_cache_class(module));
        return 0;
      },
      -1);
}

// The multiple-interpreters slot is known to Python only from 3.12 on, hence the version test. The
// zero entry ends the array and must stay last.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The size of 0 means no per-module C state. Multi-phase initialisation does not accept a negative
// size.
PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "pricebar_cache", module_doc, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace pricebar_cache

// Returns the definition, not a finished module: the import system creates the module from it and
// then runs exec_module. The part after "PyInit_" has to match the module's name.
PyMODINIT_FUNC PyInit_pricebar_cache() { return PyModuleDef_Init(&pricebar_cache::def); }
