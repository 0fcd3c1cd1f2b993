// Interned text constants, made once per process on first use and kept for its
// life (the modules support one interpreter only).
//
//   PyObject* key = PB_TEXT("bars");   // borrowed
#pragma once

#include "core/error.hpp"

namespace core {

inline PyObject* intern_or_throw(const char* s) {
  PyObject* v = PyUnicode_InternFromString(s);
  if (v == nullptr) throw_current();
  return v;
}

}  // namespace core

#define PB_TEXT(literal)                                                   \
  ([]() -> PyObject* {                                                     \
    static PyObject* const interned = ::core::intern_or_throw(literal);    \
    return interned;                                                       \
  }())
