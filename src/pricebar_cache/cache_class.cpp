// class PricebarCache:                      # built as type("PricebarCache", (), ns)
//     def __init__(self, data_dir=None)
//     count_key = staticmethod(...)         # (symbol, period, adjust, count)
//     intraday_key = staticmethod(...)      # (symbol)
//     range_key = staticmethod(...)         # (symbol, period, adjust, start, end)
//     def get(self, key)
//     _is_stale = staticmethod(...)         # (entry, key)
//     def set(self, key, bars)
//     def try_larger_count(self, symbol, period, adjust, count)
//     def invalidate(self, symbol)
#include "core/call.hpp"
#include "core/function.hpp"
#include "pricebar_cache/methods.hpp"

namespace pricebar_cache {
namespace {

// Builds the Python class PricebarCache at run time from native functions. The members table
// describes each method, and build_cache_class turns its rows into function objects, collects them
// in a namespace dict and hands that to type(). Each call makes a new, separate class.
const char try_larger_count_doc[] =
    "Find smallest cached count_N >= count, return last `count` bars.\n"
    "\n"
    "        Enables seamless cache reuse: if count_500 is cached, a request for\n"
    "        count_100 returns bars[-100:] without touching IBKR.\n"
    "        ";

// is_static decides how a call through an instance binds. When get calls self._is_stale(entry,
// key), the static function receives two arguments; with the flag false it would receive three,
// self first, and fail to parse them.
struct member {
  core::function_spec spec;
  bool is_static;
};

// The signature text only describes a method; the function parses its arguments itself. A changed
// parameter or default must be changed in both places.
const member members[] = {
    {{"__init__", "PricebarCache.__init__", nullptr, init, false, "(self, data_dir=None)"}, false},
    {{"count_key", "PricebarCache.count_key", nullptr, count_key, false, "(symbol, period, adjust, count)"},
     true},
    {{"intraday_key", "PricebarCache.intraday_key", nullptr, intraday_key, false, "(symbol)"}, true},
    {{"range_key", "PricebarCache.range_key", nullptr, range_key, false,
      "(symbol, period, adjust, start, end)"},
     true},
    {{"get", "PricebarCache.get", nullptr, get, false, "(self, key)"}, false},
    {{"_is_stale", "PricebarCache._is_stale", nullptr, is_stale, false, "(entry, key)"}, true},
    {{"set", "PricebarCache.set", nullptr, set, false, "(self, key, bars)"}, false},
    {{"try_larger_count", "PricebarCache.try_larger_count", try_larger_count_doc, try_larger_count, false,
      "(self, symbol, period, adjust, count)"},
     false},
    {{"invalidate", "PricebarCache.invalidate", nullptr, invalidate, false, "(self, symbol)"}, false},
};

}  // namespace

core::object build_cache_class(core::handle module) {
  core::object ns = core::require(PyDict_New());
  core::object modname = core::getattr(module, PB_TEXT("__name__"));
  // Set explicitly because type() otherwise takes __module__ from the globals of whichever Python
  // frame is running.
  core::require(PyDict_SetItemString(ns.ptr(), "__module__", modname.ptr()));
  core::object name = core::require(PyUnicode_FromString("PricebarCache"));
  core::require(PyDict_SetItemString(ns.ptr(), "__qualname__", name.ptr()));
  for (const member& m : members) {
    core::object f = m.is_static ? core::make_static(module, m.spec) : core::make_function(module, m.spec);
    // The dict takes its own reference, so f can be released at the end of each turn.
    core::require(PyDict_SetItemString(ns.ptr(), m.spec.name, f.ptr()));
  }
  // With no bases given, type() derives the class from object. It also copies the namespace, so
  // later changes to ns would not reach the class.
  core::object bases = core::require(PyTuple_New(0));
  return core::call(reinterpret_cast<PyObject*>(&PyType_Type), name, bases, ns);
}

}  // namespace pricebar_cache
