// Dicts built with their keys in a fixed insertion order:
//
//   object d = dict_of({{PB_TEXT("symbol"), symbol}, {PB_TEXT("bars"), bars}});
#pragma once

#include "core/error.hpp"

#include <initializer_list>

namespace core {

struct item {
  PyObject* key;
  handle value;
};

inline object dict_of(std::initializer_list<item> items) {
  object d = require(PyDict_New());
  for (const item& i : items) require(PyDict_SetItem(d.ptr(), i.key, i.value.ptr()));
  return d;
}

}  // namespace core
