// Argument parsing for vectorcall entry points.
//
//   auto [a, b] = parse_args<2>("f", {"a", "b"}, 1, args, nargs, kwnames);
//
// takes each argument by position or by keyword, refuses unknown, repeated and
// missing ones with the interpreter's own TypeError wording, and leaves an
// omitted optional argument as an empty handle. The exact-type checks raise a
// TypeError that names the function and the argument.
#pragma once

#include "core/error.hpp"

#include <array>
#include <cstddef>

namespace core {

void parse_args_into(const char* fname, const char* const* names, std::size_t count,
                     std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, handle* out);

template <std::size_t N>
std::array<handle, N> parse_args(const char* fname, const char* const (&names)[N],
                                 std::size_t required, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames) {
  std::array<handle, N> out{};
  parse_args_into(fname, names, N, required, args, nargs, kwnames, out.data());
  return out;
}

// Refuses any argument at all (for functions that take none).
void parse_no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames);

// Exactly the type named: subclasses and None are refused.
void expect_exact(handle value, PyTypeObject* type, const char* fname, const char* argname);
inline void expect_str(handle v, const char* fname, const char* argname) {
  expect_exact(v, &PyUnicode_Type, fname, argname);
}
inline void expect_list(handle v, const char* fname, const char* argname) {
  expect_exact(v, &PyList_Type, fname, argname);
}
inline void expect_dict(handle v, const char* fname, const char* argname) {
  expect_exact(v, &PyDict_Type, fname, argname);
}

}  // namespace core
