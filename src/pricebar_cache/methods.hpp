// The members of PricebarCache, as implementations for core::make_function.
// Each receives the module first (for its globals) and the call's arguments,
// `self` first for the instance methods.
#pragma once

#include "core/ref.hpp"

namespace pricebar_cache {

#define PRICEBAR_CACHE_METHOD(name) \
  PyObject* name(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

// entries.cpp
PRICEBAR_CACHE_METHOD(init);
PRICEBAR_CACHE_METHOD(get);
PRICEBAR_CACHE_METHOD(is_stale);
PRICEBAR_CACHE_METHOD(set);
// keys.cpp
PRICEBAR_CACHE_METHOD(count_key);
PRICEBAR_CACHE_METHOD(intraday_key);
PRICEBAR_CACHE_METHOD(range_key);
// scan.cpp
PRICEBAR_CACHE_METHOD(try_larger_count);
PRICEBAR_CACHE_METHOD(invalidate);

#undef PRICEBAR_CACHE_METHOD

// cache_class.cpp: the class PricebarCache, built by type() in the module.
core::object build_cache_class(core::handle module);

}  // namespace pricebar_cache
