// The two members that go through every stored key:
//   try_larger_count(self, symbol, period, adjust, count)
//       the last `count` bars of the fresh entry with the smallest count_N >= count
//   invalidate(self, symbol)  deletes every key that begins with "<symbol>:"
#include "core/args.hpp"
#include "core/call.hpp"
#include "core/number.hpp"
#include "core/text.hpp"
#include "logic/cache_keys.hpp"
#include "pricebar_cache/methods.hpp"
#include "pricebar_cache/text_join.hpp"

#include <climits>

namespace pricebar_cache {
namespace {

// Calls f(key) for each element that iterating `keys` yields. A list or tuple
// is walked in place: f runs no Python code, so it cannot change under us.
template <class F>
void for_each_key(core::handle keys, F&& f) {
  PyObject* k = keys.ptr();
  if (PyList_CheckExact(k) || PyTuple_CheckExact(k)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(k); ++i) f(core::handle(PySequence_Fast_GET_ITEM(k, i)));
    return;
  }
  core::object it = core::require(PyObject_GetIter(k));
  while (PyObject* item = PyIter_Next(it.ptr())) {
    core::object key = core::steal(item);
    f(key);
  }
  if (PyErr_Occurred()) core::throw_current();
}

bool starts_with(core::handle key, core::handle prefix) {
  return core::require(static_cast<int>(PyUnicode_Tailmatch(key.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1))) == 1;
}

// A count: in a long long when it fits, else (only ever above LLONG_MAX here) the int itself.
struct count_value {
  long long small = 0;
  core::object big;
};

bool less(const count_value& a, const count_value& b) {
  if (!a.big && !b.big) return a.small < b.small;
  if (!a.big || !b.big) return !a.big;
  return core::require(PyObject_RichCompareBool(a.big.ptr(), b.big.ptr(), Py_LT)) == 1;
}

// An int as a count; false for one below 1.
bool to_count(core::handle n, count_value& out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) core::throw_current();
  if (overflow < 0 || (overflow == 0 && v < 1)) return false;
  out.small = v;
  if (overflow > 0) out.big = core::borrow(n);
  return true;
}

template <class Unit>
logic::count_reading read_units(const void* data, Py_ssize_t from, Py_ssize_t to) {
  return logic::read_count_text(static_cast<const Unit*>(data) + from, static_cast<std::size_t>(to - from));
}

// The count of a key: its piece after the last "_", read as int() reads text.
// False when that piece is no integer (or one below 1, which never qualifies).
bool key_count(core::handle key, count_value& out) {
  PyObject* k = key.ptr();
  Py_ssize_t size = PyUnicode_GET_LENGTH(k);
  Py_ssize_t last = PyUnicode_FindChar(k, '_', 0, size, -1);
  if (last == -2) core::throw_current();
  Py_ssize_t from = last + 1;  // the whole key when it has no "_"
  const void* data = PyUnicode_DATA(k);
  int kind = PyUnicode_KIND(k);
  logic::count_reading r = kind == PyUnicode_1BYTE_KIND   ? read_units<Py_UCS1>(data, from, size)
                           : kind == PyUnicode_2BYTE_KIND ? read_units<Py_UCS2>(data, from, size)
                                                          : read_units<Py_UCS4>(data, from, size);
  if (r.kind == logic::count_text::not_number) return false;
  if (r.kind == logic::count_text::number) {
    if (r.value < 1) return false;
    out.small = r.value;
    out.big.reset();
    return true;
  }
  core::object piece = core::require(PyUnicode_Substring(k, from, size));
  core::object n = core::parse_int_text(piece);
  if (!n) return false;
  return to_count(n, out);
}

// bars[-count:] as a new list; None when there are fewer than count bars.
core::object last_bars(core::handle bars, const count_value& count) {
  if (bars.is_none()) return core::none();
  if (PyList_CheckExact(bars.ptr())) {
    Py_ssize_t size = PyList_GET_SIZE(bars.ptr());
    if (size == 0 || count.big || size < count.small) return core::none();
    return core::require(PyList_GetSlice(bars.ptr(), size - static_cast<Py_ssize_t>(count.small), size));
  }
  // A replaced get() may hand back another sequence: `not bars`, len() and a slice, as written.
  if (!core::require(PyObject_IsTrue(bars.ptr()))) return core::none();
  Py_ssize_t size = PyObject_Size(bars.ptr());
  if (size < 0) core::throw_current();
  if (count.big || size < count.small) return core::none();
  core::object start = core::require(PyLong_FromLongLong(-count.small));
  core::object slice = core::require(PySlice_New(start.ptr(), nullptr, nullptr));
  return core::require(PyObject_GetItem(bars.ptr(), slice.ptr()));
}

}  // namespace

PyObject* try_larger_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return core::guard_object([&] {
    auto [self, symbol, period, adjust, count] = core::parse_args(
        "try_larger_count", {"self", "symbol", "period", "adjust", "count"}, 5, args, nargs, kwnames);
    core::expect_str(symbol, "try_larger_count", "symbol");
    core::expect_str(period, "try_larger_count", "period");
    core::expect_str(adjust, "try_larger_count", "adjust");
    core::object n = core::number_to_int(count, "try_larger_count", "count");
    count_value wanted;
    // No entry can serve a count below 1: nothing is listed or read.
    if (!to_count(n, wanted)) return core::none();
    core::handle colon = PB_TEXT(":");
    core::object prefix = join_text({symbol, colon, period, colon, adjust, PB_TEXT(":count_")});

    core::object store = core::getattr(self, PB_TEXT("cache"));
    core::object keys = core::call_method(store, PB_TEXT("keys"));
    bool chosen = false;
    count_value best;
    core::object best_key;
    count_value candidate;
    for_each_key(keys, [&](core::handle key) {
      if (!starts_with(key, prefix)) return;
      if (!key_count(key, candidate)) return;
      // The smallest count at least as large as asked for; the first of equals stays.
      if (less(candidate, wanted)) return;
      if (chosen && !less(candidate, best)) return;
      chosen = true;
      best.small = candidate.small;
      best.big = candidate.big;
      best_key = core::borrow(key);
    });
    if (!chosen) return core::none();
    // Only this one candidate is read; get() deletes it when stale.
    core::object bars = core::call_method(self, PB_TEXT("get"), best_key);
    return last_bars(bars, wanted);
  });
}

PyObject* invalidate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return core::guard_object([&] {
    auto [self, symbol] = core::parse_args("invalidate", {"self", "symbol"}, 2, args, nargs, kwnames);
    core::expect_str(symbol, "invalidate", "symbol");
    core::object prefix = join_text({symbol, PB_TEXT(":")});
    core::object store = core::getattr(self, PB_TEXT("cache"));
    core::object keys = core::call_method(store, PB_TEXT("keys"));
    // Every match is collected before the first deletion changes the store.
    core::object doomed = core::require(PyList_New(0));
    for_each_key(keys, [&](core::handle key) {
      if (starts_with(key, prefix)) core::require(PyList_Append(doomed.ptr(), key.ptr()));
    });
    Py_ssize_t n = PyList_GET_SIZE(doomed.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      core::require(PyObject_DelItem(store.ptr(), PyList_GET_ITEM(doomed.ptr(), i)));
    }
    return core::require(PyLong_FromSsize_t(n));
  });
}

}  // namespace pricebar_cache
