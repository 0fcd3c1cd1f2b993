// Interned text constants, made once per process on first use and kept for its
// life (the modules support one interpreter only).
//
//   PyObject* key = PB_TEXT("bars");   // borrowed
#pragma once

#include "core/error.hpp"

#include <unordered_map>

namespace core {

inline PyObject* intern_or_throw(const char* s) {
  PyObject* v = PyUnicode_InternFromString(s);
  if (v == nullptr) throw_current();
  return v;
}

// The text of a string literal, made on first use and kept: keyed by the
// literal's address, which is fixed for the life of the process.
inline PyObject* literal_text(const char* literal) {
  static std::unordered_map<const char*, PyObject*> made;
  auto found = made.find(literal);
  if (found != made.end()) return found->second;
  PyObject* text = intern_or_throw(literal);
  made.emplace(literal, text);
  return text;
}

}  // namespace core

#define PB_TEXT(literal)                                                   \
  ([]() -> PyObject* {                                                     \
    static PyObject* const interned = ::core::intern_or_throw(literal);    \
    return interned;                                                       \
  }())
