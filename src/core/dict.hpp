// A new dict from key/value pairs, keys in the order given:
//
//   dict_of({{PB_TEXT("symbol"), symbol}, {PB_TEXT("bars"), bars}})
#pragma once

#include "core/call.hpp"

#include <initializer_list>

namespace core {

inline object dict_of(std::initializer_list<kw> items) {
  object d = require(PyDict_New());
  for (const kw& item : items) require(PyDict_SetItem(d.ptr(), item.name, item.value.ptr()));
  return d;
}

}  // namespace core
