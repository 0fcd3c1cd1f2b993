// Construction, storing and reading of entries:
//   __init__(self, data_dir=None)  self.cache = DualCache("pricebar", cachePrefix=...)
//   set(self, key, bars)           self.cache[key] = {"bars": bars, "cached_at": float(time.time())}
//   get(self, key)                 the bars of a fresh entry, or None (a stale one is deleted)
//   _is_stale(entry, key)          bool(float(time.time()) - cached_at > STALE_AFTER.get(<period>, 86400))
#include "core/args.hpp"
#include "core/call.hpp"
#include "core/text.hpp"
#include "logic/cache_keys.hpp"
#include "pricebar_cache/methods.hpp"

#include <cstring>

namespace pricebar_cache {
namespace {

core::object store_of(core::handle self) { return core::getattr(self, PB_TEXT("cache")); }

// float(time.time()) through the module's current `time`, so a replaced clock
// applies; a clock that answers an int or another number type still gives a float.
core::object wall_clock(core::handle module) {
  core::object clock = core::global(module, PB_TEXT("time"));
  core::object now = core::call_method(clock, PB_TEXT("time"));
  if (PyFloat_CheckExact(now.ptr())) return now;
  return core::require(PyNumber_Float(now.ptr()));
}

core::object data_directory(core::handle module, core::handle data_dir) {
  if (data_dir && !data_dir.is_none()) return core::borrow(data_dir);
  core::object os = core::global(module, PB_TEXT("os"));
  // The default is expanded on every construction, also when the variable wins.
  core::object os_path = core::getattr(os, PB_TEXT("path"));
  core::object fallback = core::call_method(os_path, PB_TEXT("expanduser"), PB_TEXT("~/.tarnwick"));
  core::object environ = core::getattr(os, PB_TEXT("environ"));
  // A set variable is used as it is: no "~" expansion, an empty value included.
  return core::call_method(environ, PB_TEXT("get"), PB_TEXT("TARNWICK_DATA_DIR"), fallback);
}

// Where a key's period field lies; a key without ":" has the period "day".
struct period_ref {
  core::handle key;
  logic::field_span span;
};

period_ref locate_period(core::handle key) {
  PyObject* k = key.ptr();
  auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(k));
  const void* data = PyUnicode_DATA(k);
  int kind = PyUnicode_KIND(k);
  if (kind == PyUnicode_1BYTE_KIND) return {key, logic::period_span(static_cast<const Py_UCS1*>(data), size)};
  if (kind == PyUnicode_2BYTE_KIND) return {key, logic::period_span(static_cast<const Py_UCS2*>(data), size)};
  return {key, logic::period_span(static_cast<const Py_UCS4*>(data), size)};
}

core::object period_text(const period_ref& p) {
  if (!p.span.found) return core::borrow(PB_TEXT("day"));
  return core::require(PyUnicode_Substring(p.key.ptr(), static_cast<Py_ssize_t>(p.span.begin),
                                           static_cast<Py_ssize_t>(p.span.end)));
}

// Whether the str `text` holds exactly the period's characters.
bool same_text(PyObject* text, const period_ref& p) {
  auto n = static_cast<Py_ssize_t>(p.span.end - p.span.begin);
  if (PyUnicode_GET_LENGTH(text) != n) return false;
  int kind = PyUnicode_KIND(text);
  int key_kind = PyUnicode_KIND(p.key.ptr());
  const void* data = PyUnicode_DATA(text);
  const void* key_data = PyUnicode_DATA(p.key.ptr());
  auto from = static_cast<Py_ssize_t>(p.span.begin);
  if (kind == key_kind) {
    return std::memcmp(data, static_cast<const char*>(key_data) + from * kind,
                       static_cast<std::size_t>(n * kind)) == 0;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyUnicode_READ(kind, data, i) != PyUnicode_READ(key_kind, key_data, from + i)) return false;
  }
  return true;
}

// STALE_AFTER.get(period, 86400). A small plain dict of plain str keys (what
// the module builds) is searched in place, which spares making and hashing
// the period's str on every lookup; any other table is asked as usual.
core::object stale_limit(core::handle module, const period_ref& period) {
  core::object table = core::global(module, PB_TEXT("STALE_AFTER"));
  PyObject* t = table.ptr();
  if (PyDict_CheckExact(t)) {
    if (!period.span.found) {
      PyObject* v = PyDict_GetItemWithError(t, PB_TEXT("day"));
      if (v != nullptr) return core::borrow(v);
      if (PyErr_Occurred()) core::throw_current();
      return core::require(PyLong_FromLongLong(logic::default_stale_after));
    }
    if (PyDict_GET_SIZE(t) <= 32) {
      Py_ssize_t pos = 0;
      PyObject *k = nullptr, *v = nullptr;
      bool plain = true;
      while (PyDict_Next(t, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) {
          plain = false;
          break;
        }
        if (same_text(k, period)) return core::borrow(v);
      }
      if (plain) return core::require(PyLong_FromLongLong(logic::default_stale_after));
    }
    core::object text = period_text(period);
    PyObject* v = PyDict_GetItemWithError(t, text.ptr());
    if (v != nullptr) return core::borrow(v);
    if (PyErr_Occurred()) core::throw_current();
    return core::require(PyLong_FromLongLong(logic::default_stale_after));
  }
  core::object text = period_text(period);
  core::object fallback = core::require(PyLong_FromLongLong(logic::default_stale_after));
  return core::call_method(table, PB_TEXT("get"), text, fallback);
}

// bool(age > limit): the comparison of another number type (a numpy value in
// the table or in a stamp) may answer its own kind of truth value.
core::object greater(core::handle age, core::handle limit) {
  core::object answer = core::require(PyObject_RichCompare(age.ptr(), limit.ptr(), Py_GT));
  if (PyBool_Check(answer.ptr())) return answer;
  return core::boolean(core::require(PyObject_IsTrue(answer.ptr())) == 1);
}

// age > limit, in doubles when that is exact (a float against a float or an
// int within 2**53), else by the interpreter's comparison.
core::object older_than(double age, core::handle limit) {
  if (PyFloat_CheckExact(limit.ptr())) {
    return core::boolean(logic::is_stale(age, PyFloat_AS_DOUBLE(limit.ptr())));
  }
  if (PyLong_CheckExact(limit.ptr())) {
    int overflow = 0;
    long long l = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    constexpr long long exact = 1LL << 53;
    if (overflow == 0 && l >= -exact && l <= exact) {
      return core::boolean(logic::is_stale(age, static_cast<double>(l)));
    }
    if (PyErr_Occurred()) core::throw_current();
  }
  core::object a = core::require(PyFloat_FromDouble(age));
  return greater(a, limit);
}

}  // namespace

PyObject* init(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return core::guard_object([&] {
    auto [self, data_dir] = core::parse_args("__init__", {"self", "data_dir"}, 1, args, nargs, kwnames);
    core::object directory = data_directory(module, data_dir);
    core::object path_type = core::global(module, PB_TEXT("Path"));
    core::object path = core::call(path_type, directory);
    core::object joined = core::require(PyNumber_TrueDivide(path.ptr(), PB_TEXT("cache-")));
    core::object prefix = core::require(PyObject_Str(joined.ptr()));
    core::object store_type = core::global(module, PB_TEXT("DualCache"));
    core::object store =
        core::call_kw(store_type, {PB_TEXT("pricebar")}, {{PB_TEXT("cachePrefix"), prefix}});
    core::require(PyObject_SetAttr(self.ptr(), PB_TEXT("cache"), store.ptr()));
    return core::none();
  });
}

PyObject* set(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return core::guard_object([&] {
    auto [self, key, bars] = core::parse_args("set", {"self", "key", "bars"}, 3, args, nargs, kwnames);
    core::expect_str(key, "set", "key");
    core::expect_list(bars, "set", "bars");
    // The list itself is stored, not a copy.
    core::object entry = core::require(PyDict_New());
    core::require(PyDict_SetItem(entry.ptr(), PB_TEXT("bars"), bars.ptr()));
    core::object now = wall_clock(module);
    core::require(PyDict_SetItem(entry.ptr(), PB_TEXT("cached_at"), now.ptr()));
    core::object store = store_of(self);
    core::require(PyObject_SetItem(store.ptr(), key.ptr(), entry.ptr()));
    return core::none();
  });
}

PyObject* get(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return core::guard_object([&] {
    auto [self, key] = core::parse_args("get", {"self", "key"}, 2, args, nargs, kwnames);
    core::expect_str(key, "get", "key");
    core::object store = store_of(self);
    core::object entry = core::call_method(store, PB_TEXT("get"), key);
    if (entry.is_none()) return entry;
    // Tested before the staleness test, so a value of the wrong type is never deleted.
    if (!PyDict_CheckExact(entry.ptr())) {
      core::raise_format(PyExc_TypeError, "get() entry must be a dict, not %s",
                         Py_TYPE(entry.ptr())->tp_name);
    }
    // Through the object, so that a subclass can replace the test.
    core::object stale = core::call_method(self, PB_TEXT("_is_stale"), entry, key);
    if (core::require(PyObject_IsTrue(stale.ptr()))) {
      core::require(PyObject_DelItem(store.ptr(), key.ptr()));
      return core::none();
    }
    PyObject* bars = PyDict_GetItemWithError(entry.ptr(), PB_TEXT("bars"));
    if (bars == nullptr) {
      if (PyErr_Occurred()) core::throw_current();
      return core::none();
    }
    if (bars != Py_None && !PyList_Check(bars)) {
      core::raise_format(PyExc_TypeError, "get() entry 'bars' must be a list or None, not %s",
                         Py_TYPE(bars)->tp_name);
    }
    return core::borrow(bars);
  });
}

PyObject* is_stale(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return core::guard_object([&] {
    auto [entry, key] = core::parse_args("_is_stale", {"entry", "key"}, 2, args, nargs, kwnames);
    core::expect_dict(entry, "_is_stale", "entry");
    core::expect_str(key, "_is_stale", "key");
    PyObject* stamp = PyDict_GetItemWithError(entry.ptr(), PB_TEXT("cached_at"));
    if (stamp == nullptr && PyErr_Occurred()) core::throw_current();
    // Take the reference before the clock runs: it is arbitrary Python and may change the entry.
    core::object cached_at = stamp ? core::borrow(stamp) : core::require(PyLong_FromLong(0));
    core::object now = wall_clock(module);
    if (PyFloat_CheckExact(cached_at.ptr())) {
      // Float minus float as the interpreter does it, without the object.
      double age = PyFloat_AS_DOUBLE(now.ptr()) - PyFloat_AS_DOUBLE(cached_at.ptr());
      core::object limit = stale_limit(module, locate_period(key));
      return older_than(age, limit);
    }
    // A stamp of another type (an int, or a numpy value stored by an older
    // clock) may make the difference a number of its own type.
    core::object age = core::require(PyNumber_Subtract(now.ptr(), cached_at.ptr()));
    core::object limit = stale_limit(module, locate_period(key));
    if (PyFloat_CheckExact(age.ptr())) return older_than(PyFloat_AS_DOUBLE(age.ptr()), limit);
    return greater(age, limit);
  });
}

}  // namespace pricebar_cache
