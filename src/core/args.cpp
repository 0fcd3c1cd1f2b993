/*
 * Matches a vectorcall argument list against a fixed list of names. Positional values are stored
 * first, then keyword values by name, so a name filled twice is noticed, and only then are the
 * required names looked for. The checks rely on raise_format() not returning, since later lines
 * index by what they have checked.
 */
#include "core/args.hpp"

#include <cstring>

namespace core {

namespace {

Py_ssize_t index_of(const char* const* names, std::size_t count, PyObject* key) {
  for (std::size_t i = 0; i < count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

}  // namespace

// `out` holds `count` handles, empty on entry, because a non-empty one counts as already given.
void parse_args_into(const char* fname, const char* const* names, std::size_t count,
                     std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, handle* out) {
  if (static_cast<std::size_t>(nargs) > count) {
    if (required == count) {
      raise_format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                   fname, count, count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    }
    raise_format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given",
                 fname, required, count, nargs, nargs == 1 ? "was" : "were");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t at = index_of(names, count, key);
      if (at < 0) {
        raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
      }
      // For f(1, a=2) with names {a, b}, the positional loop filled out[0] and the keyword finds
      // index 0 again, so it is refused.
      if (out[at]) {
        raise_format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[at]);
      }
      // Keyword values follow the positional ones: with nargs 1, the first keyword's value is
      // args[1].
      out[at] = args[nargs + k];
    }
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (!out[i]) {
      raise_format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname,
                   names[i], i + 1);
    }
  }
}

void parse_no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 0 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
    raise_format(PyExc_TypeError, "%s() takes no arguments", fname);
  }
}

void expect_exact(handle value, PyTypeObject* type, const char* fname, const char* argname) {
  if (Py_IS_TYPE(value.ptr(), type)) return;
  raise_format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", fname, argname,
               type->tp_name, Py_TYPE(value.ptr())->tp_name);
}

}  // namespace core
