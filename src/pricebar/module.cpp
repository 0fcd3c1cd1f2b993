// The module tarnwick.cmds.quotes.pricebar. Its body, run by the exec slot:
//
//   import asyncio, copy, datetime, math, re
//   from dataclasses import dataclass, field
//   from typing import TYPE_CHECKING
//   from ib_async import Contract
//   from loguru import logger
//   from toolbin.dispatch import DArg
//   from toolbin.frame import printFrame
//   import pandas as pd
//   from tarnwick.cmds.base import CmdOp, command
//   from tarnwick.gateway.pricebar_cache import PricebarCache
//   from tarnwick.helpers import *
//   PERIOD_MAP = ...; ...; YF_INTERVAL = ...
//   _pricebar_cache = None
//   def _get_cache(): ...
//   def _is_date(s): ...  (and the other module functions)
//   class CmdOpPricebar(CmdOp): ...
#include "core/interpreter.hpp"
#include "core/args.hpp"
#include "core/function.hpp"
#include "pricebar/command.hpp"
#include "pricebar/tables.hpp"

#include <initializer_list>

namespace pricebar {

namespace {

// Returns an owned reference; a null from Python becomes a C++ exception, so callers never handle
// a null here.
object text(const char* s) { return core::require(PyUnicode_FromString(s)); }

void bind(handle module, const char* name, handle value) {
  core::require(PyObject_SetAttrString(module.ptr(), name, value.ptr()));
}

// __import__(name, globals, None, fromlist, 0)
object import(handle module, const char* name, handle fromlist) {
  object n = text(name);
  // Level 0 makes the import absolute. With a non-empty fromlist the result is the module at the
  // end of a dotted name; with None it is the top package.
  return core::require(PyImport_ImportModuleLevelObject(n.ptr(), PyModule_GetDict(module.ptr()),
                                                        nullptr, fromlist.ptr(), 0));
}

// import name [as alias]
void import_module(handle module, const char* name, const char* alias = nullptr) {
  // None is enough here because the names passed to this function have no dots, so the top package
  // is the module itself.
  object m = import(module, name, Py_None);
  bind(module, alias ? alias : name, m);
}

// The attribute of `from source import name`, with the statement's fallback to
// a submodule and its ImportError.
object import_name(handle source, const char* name) {
  PyObject* v = PyObject_GetAttrString(source.ptr(), name);
  if (v != nullptr) return core::steal(v);
  // Only a missing attribute leads to the submodule lookup. Another exception, for instance from
  // the source module's own `__getattr__`, goes on unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) core::throw_current();
  PyErr_Clear();
  object pkg = core::require(PyObject_GetAttrString(source.ptr(), "__name__"));
  object full = core::require(PyUnicode_FromFormat("%U.%s", pkg.ptr(), name));
  // This looks in sys.modules and imports nothing. It finds a submodule that is loaded but not yet
  // set on its parent, as can happen in a circular import: source `tarnwick.cmds` and name `base`
  // give the key `tarnwick.cmds.base`. A null without an error means it is not there.
  PyObject* sub = PyImport_GetModule(full.ptr());
  if (sub != nullptr) return core::steal(sub);
  if (PyErr_Occurred()) core::throw_current();
  // A module without a usable file name is no reason to fail: the lookup error is cleared and the
  // message says "unknown location" instead.
  PyObject* file = PyModule_Check(source.ptr()) ? PyModule_GetFilenameObject(source.ptr()) : nullptr;
  if (file == nullptr) PyErr_Clear();
  object path = file ? core::steal(file) : object();
  object msg = core::require(
      path ? PyUnicode_FromFormat("cannot import name '%s' from '%U' (%U)", name, pkg.ptr(), path.ptr())
           : PyUnicode_FromFormat("cannot import name '%s' from '%U' (unknown location)", name,
                                  pkg.ptr()));
  PyErr_SetImportError(msg.ptr(), pkg.ptr(), path ? path.ptr() : nullptr);
  core::throw_current();
}

// from source import a, b, ...
void import_from(handle module, const char* source, std::initializer_list<const char*> names) {
  object fromlist = core::require(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM takes over the reference, hence release(). If a text fails halfway, the tuple
  // is freed with its remaining slots still null, which Python allows.
  for (const char* n : names) PyTuple_SET_ITEM(fromlist.ptr(), i++, text(n).release());
  object m = import(module, source, fromlist);
  // Names are bound one at a time, so when one is missing the earlier ones are already on the
  // module.
  for (const char* n : names) bind(module, n, import_name(m, n));
}

// from source import *: the names of __all__, else every public name.
void import_star(handle module, const char* source) {
  object fromlist = core::require(Py_BuildValue("(s)", "*"));
  object m = import(module, source, fromlist);
  object modname = core::require(PyObject_GetAttrString(m.ptr(), "__name__"));
  PyObject* all = PyObject_GetAttrString(m.ptr(), "__all__");
  bool public_only = all == nullptr;
  object names;
  if (public_only) {
    // A missing `__all__` is normal and selects the public names; other errors stop the import.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) core::throw_current();
    PyErr_Clear();
    object dict = core::require(PyObject_GetAttrString(m.ptr(), "__dict__"));
    // PyMapping_Keys returns a new list, so the loop walks a snapshot. An attribute read that adds
    // names to the source module cannot upset the iteration.
    names = core::require(PyMapping_Keys(dict.ptr()));
  } else {
    names = core::steal(all);
  }
  object it = core::require(PyObject_GetIter(names.ptr()));
  PyObject* raw = nullptr;
  PyObject* target = PyModule_GetDict(module.ptr());
  while ((raw = PyIter_Next(it.ptr())) != nullptr) {
    object n = core::steal(raw);
    if (!PyUnicode_Check(n.ptr())) {
      core::raise_format(PyExc_TypeError, "%s in %U.%s must be str, not %s",
                         public_only ? "Key" : "Item", modname.ptr(),
                         public_only ? "__dict__" : "__all__", Py_TYPE(n.ptr())->tp_name);
    }
    // The underscore rule applies only without `__all__`; a name listed there is copied even if it
    // begins with an underscore. The length test must come first, since an empty name has no
    // character 0 to read.
    if (public_only && PyUnicode_GET_LENGTH(n.ptr()) > 0 && PyUnicode_READ_CHAR(n.ptr(), 0) == '_') {
      continue;
    }
    object v = core::require(PyObject_GetAttr(m.ptr(), n.ptr()));
    // Overwrites a name of the same spelling that an earlier import bound. Names bound after the
    // star import win over it in turn.
    core::require(PyDict_SetItem(target, n.ptr(), v.ptr()));
  }
  // PyIter_Next returns null both at the end and on an error, so the two are told apart here.
  if (PyErr_Occurred()) core::throw_current();
}

constexpr const char* calc_duration_doc =
    "Calculate IBKR durationStr from number of days.\n"
    "\n"
    "    IBKR only accepts 'D' requests for \xe2\x89\xa4" "365 days,\n"
    "    else it requires full years of retrieval.\n"
    "    ";

// Binds the plain functions as ordinary module attributes. The query code and the command look up
// `_is_date`, `_is_period`, `_parse_date` and `_get_cache` by name at each use, so replacing an
// attribute changes what they run.
void bind_functions(handle module) {
  const core::function_spec specs[] = {
      {"_get_cache", nullptr, nullptr, get_cache, false, "()"},
      {"_is_date", nullptr, "Check if string looks like a date (YYYY-MM-DD or known keyword).", is_date,
       false, "(s)"},
      {"_is_period", nullptr, "Check if string matches a known period or alias.", is_period, false, "(s)"},
      {"_parse_date", nullptr, "Parse date string to datetime.date. Supports 'today' and 'yesterday'.",
       parse_date, false, "(s)"},
      {"_calc_duration", nullptr, calc_duration_doc, calc_duration, false, "(back_days)"},
      {"_strip_tz", nullptr, nullptr, strip_tz, false, "(df)"},
      {"_normalize_yfinance_df", nullptr,
       "Convert yfinance OHLCV DataFrame to unified bar format matching IBKR Bar schema.",
       normalize_yfinance_df, false, "(hist)"},
  };
  for (const auto& s : specs) bind(module, s.name, core::make_function(module, s));
}

// Runs the module body in source order, and the order matters: tables, `_pricebar_cache` and
// functions come after the star import, so names from the helpers cannot replace them. None of the
// imports by name bind `Future`, which the run method reads as a module global, so the star import
// is the one expected to supply it.
void load(handle module) {
  make_constants();
  for (const char* name : {"asyncio", "copy", "datetime", "math", "re"}) import_module(module, name);
  import_from(module, "dataclasses", {"dataclass", "field"});
  import_from(module, "typing", {"TYPE_CHECKING"});
  import_from(module, "ib_async", {"Contract"});
  import_from(module, "loguru", {"logger"});
  import_from(module, "toolbin.dispatch", {"DArg"});
  import_from(module, "toolbin.frame", {"printFrame"});
  import_module(module, "pandas", "pd");
  import_from(module, "tarnwick.cmds.base", {"CmdOp", "command"});
  import_from(module, "tarnwick.gateway.pricebar_cache", {"PricebarCache"});
  import_star(module, "tarnwick.helpers");
  bind_tables(module);
  bind(module, "_pricebar_cache", Py_None);
  bind_functions(module);
  // Comes last so that the base class, the decorator, the tables and the functions are all bound
  // when the class is made.
  bind_command_class(module);
}

// An exec slot reports success with 0 and failure with -1 and a Python error set. The guard keeps
// C++ exceptions from crossing into the interpreter's C code.
int exec_module(PyObject* module) {
  return core::guard(
      [&] {
        // Checked before anything is bound. The slot that declares the same limit exists only from
        // Python 3.12 on, so older interpreters depend on this call.
        core::require_main_interpreter("pricebar");
        load(module);
        return 0;
      },
      -1);
}

// Python walks this array until the zero entry, so that entry must stay last.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // Tables, functions and the process-wide constants are shared by the process.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The size of 0 means no C-level module state: the cache and the tables live in the module's dict.
// Multi-phase initialisation refuses a negative size.
PyModuleDef def = {
    PyModuleDef_HEAD_INIT,
    "pricebar",
    "Command: pricebar\n\nCategory: Live Market Quotes\n",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Makes the cache on first use and keeps it in the module global. If the constructor raises, the
// global is still None and the next call tries again; setting the global back to None also forces
// a new cache.
PRICEBAR_ENTRY(get_cache) {
  return core::guard_object([&] {
    core::parse_no_args("_get_cache", nargs, kwnames);
    (void)args;
    if (core::global(module, PB_TEXT("_pricebar_cache")).is_none()) {
      object cache = core::call(core::global(module, PB_TEXT("PricebarCache")));
      core::set_global(module, PB_TEXT("_pricebar_cache"), cache);
    }
    return core::global(module, PB_TEXT("_pricebar_cache"));
  });
}

}  // namespace pricebar

// Returns the definition, not a finished module; the import system then creates the module and
// runs the exec slot.
PyMODINIT_FUNC PyInit_pricebar() { return PyModuleDef_Init(&pricebar::def); }
