// Calling into Python: attribute and module-global lookups made at each use,
// and calls with positional and keyword arguments through vectorcall.
#pragma once

#include "core/error.hpp"
#include "core/text.hpp"

#include <array>
#include <initializer_list>
#include <utility>

namespace core {

inline object getattr(handle obj, PyObject* name) {
  return require(PyObject_GetAttr(obj.ptr(), name));
}

// A module-level name read from the module at the moment of use, so that
// rebinding it changes later calls.
inline object global(handle module, PyObject* name) {
  PyObject* dict = PyModule_GetDict(module.ptr());  // borrowed
  PyObject* v = PyDict_GetItemWithError(dict, name);
  if (v != nullptr) return borrow(v);
  if (PyErr_Occurred()) throw_current();
  raise_format(PyExc_NameError, "name '%U' is not defined", name);
}

inline void set_global(handle module, PyObject* name, handle value) {
  require(PyObject_SetAttr(module.ptr(), name, value.ptr()));
}

template <class... A>
object call(handle fn, A... args) {
  PyObject* argv[] = {nullptr, handle(args).ptr()...};
  return require(PyObject_Vectorcall(fn.ptr(), argv + 1,
                                     sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(*args)
template <class... A>
object call_method(handle obj, PyObject* name, A... args) {
  PyObject* argv[] = {obj.ptr(), handle(args).ptr()...};
  return require(PyObject_VectorcallMethod(name, argv,
                                           (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// A keyword argument for call_kw.
struct kw {
  PyObject* name;
  handle value;
};

// fn(*positional, **keywords), keywords in the order given.
object call_kw(handle fn, std::initializer_list<handle> positional, std::initializer_list<kw> keywords);

}  // namespace core
