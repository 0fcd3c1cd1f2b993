// Functions and methods implemented in C++ that behave like Python ones.
//
//   f = function(module, spec)      # callable, f.__name__, f.__qualname__, f.__doc__
//   class C: m = f                  # binds like a def: C().m(x) calls f(C(), x)
//   staticmethod(f)                 # via make_static
//   inspect.signature(f)            # from spec.signature, e.g. "(self, key)"
//
// Each function keeps a reference to the module it belongs to and passes it
// to its implementation, so module attributes can be looked up at each call.
// A coroutine function carries the markers that asyncio and inspect test for.
#pragma once

#include "core/error.hpp"

namespace core {

using function_impl = PyObject* (*)(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);

struct function_spec {
  const char* name;
  const char* qualname;  // nullptr: same as name
  const char* doc;       // nullptr: no documentation text
  function_impl impl;
  bool coroutine = false;
  // The parameter list as a def writes it, self included for a method:
  // "(self, key)". Shown as __text_signature__ and, with the function's
  // __annotations__, as the inspect.Signature of __signature__.
  // nullptr: no signature.
  const char* signature = nullptr;
};

object make_function(handle module, const function_spec& spec);
object make_static(handle module, const function_spec& spec);

}  // namespace core
