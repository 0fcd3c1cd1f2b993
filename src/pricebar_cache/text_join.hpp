// One new str from several, as "".join(pieces) makes it, without a list.
#pragma once

#include "core/error.hpp"

#include <cstring>
#include <initializer_list>

namespace pricebar_cache {

inline core::object join_text(std::initializer_list<core::handle> pieces) {
  Py_ssize_t size = 0;
  Py_UCS4 max_char = 0x7f;
  for (core::handle p : pieces) {
    size += PyUnicode_GET_LENGTH(p.ptr());
    Py_UCS4 c = PyUnicode_MAX_CHAR_VALUE(p.ptr());
    if (c > max_char) max_char = c;
  }
  core::object out = core::require(PyUnicode_New(size, max_char));
  int kind = PyUnicode_KIND(out.ptr());
  auto* data = static_cast<char*>(PyUnicode_DATA(out.ptr()));
  Py_ssize_t at = 0;
  for (core::handle p : pieces) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(p.ptr());
    if (n == 0) continue;
    if (PyUnicode_KIND(p.ptr()) == kind) {
      // Same width: a plain copy (the common case, every piece ASCII).
      std::memcpy(data + at * kind, PyUnicode_DATA(p.ptr()), static_cast<std::size_t>(n * kind));
    } else {
      // The count copied may exceed an int: test the sign, not a narrowed value.
      if (PyUnicode_CopyCharacters(out.ptr(), at, p.ptr(), 0, n) < 0) core::throw_current();
    }
    at += n;
  }
  return out;
}

}  // namespace pricebar_cache
