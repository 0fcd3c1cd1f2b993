/*
 * Turns the words typed after a symbol into query fields and does the small sums and table reads
 * that the query methods share. Each reader starts from defaults and walks the list with one
 * index, which moves on only when a word is accepted. The words therefore have a fixed order, and
 * one that does not fit its slot is offered to the next. Words beyond the last slot are ignored.
 */
#include "pricebar/query.hpp"

#include "core/number.hpp"
#include "logic/duration.hpp"

namespace pricebar {

namespace {

// The word at `idx`, or an empty object past the end. The list is measured
// anew each time: the module functions called between two reads are Python
// code and could change it.
object word_at(handle rest, Py_ssize_t idx) {
  if (idx >= PyList_GET_SIZE(rest.ptr())) return object();
  return core::borrow(PyList_GET_ITEM(rest.ptr(), idx));
}

// The query methods check `rest` themselves, with their own names.
void expect_word_list(handle rest) {
  // The unchecked list macros in word_at are valid only on a real list, so both readers make this
  // test before anything else.
  if (!PyList_Check(rest.ptr())) core::raise(PyExc_TypeError, "rest must be a list");
}

bool truthy(handle v) { return core::require(PyObject_IsTrue(v.ptr())) == 1; }

bool accepted_by(handle module, PyObject* test, handle word) {
  return truthy(core::call(core::global(module, test), word));
}

}  // namespace

object symbol_of(handle command) { return core::getattr(command, PB_TEXT("symbol")); }

object table_row(handle module, PyObject* table_name, handle key, handle fallback) {
  object table = core::global(module, table_name);
  // The direct read is used only for an exact dict. A subclass may define its own `get`, so it
  // takes the method call below.
  if (PyDict_CheckExact(table.ptr())) {
    PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (v != nullptr) return core::borrow(v);
    // Null means either no such key or an error, such as a key that cannot be hashed; only the
    // first may yield the fallback.
    if (PyErr_Occurred()) core::throw_current();
    return core::borrow(fallback);
  }
  return core::call_method(table, PB_TEXT("get"), key, fallback);
}

namespace {

object default_count(handle module, handle period) {
  // Used for a period without a row of its own. The alias "d" passes `_is_period` but has no
  // default count, so it gives 100, while "day" gives 250.
  object hundred = core::require(PyLong_FromLong(100));
  return table_row(module, PB_TEXT("PERIOD_DEFAULT_COUNT"), period, hundred);
}

// int(word), or an empty object when int() raises ValueError.
object count_of(handle word) {
  if (PyUnicode_Check(word.ptr())) return core::parse_int_text(word);
  PyObject* r = PyNumber_Long(word.ptr());
  if (r != nullptr) return core::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) core::throw_current();
  PyErr_Clear();
  return object();
}

object parse_date(handle module, handle word) {
  return core::call(core::global(module, PB_TEXT("_parse_date")), word);
}

}  // namespace

object cache_object(handle module) { return core::call(core::global(module, PB_TEXT("_get_cache"))); }

// With the tables as loaded, ["week", "20", "adj"] gives week, 20, adj; ["week"] gives week, 156,
// none; and ["adj"] is neither period nor number, so it gives day, 250, adj.
latest_query read_latest_words(handle module, handle rest) {
  expect_word_list(rest);
  latest_query q{core::borrow(PB_TEXT("day")), object(), core::borrow(PB_TEXT("none"))};
  q.count = default_count(module, q.period);
  Py_ssize_t idx = 0;
  if (object w = word_at(rest, idx); w && accepted_by(module, PB_TEXT("_is_period"), w)) {
    q.period = w;
    q.count = default_count(module, w);
    ++idx;
  }
  if (object w = word_at(rest, idx)) {
    if (object n = count_of(w)) {
      q.count = n;
      ++idx;
    }
  }
  // Taken without a check: an unknown word is stored too, and is_adjusted later finds it is no
  // keyword.
  if (object w = word_at(rest, idx)) q.adjust = w;
  return q;
}

// The first word must be a date and goes to `_parse_date` untested, so its errors reach the
// caller. ["yesterday", "week", "adj"] gives yesterday up to today, week, adj.
range_query read_range_words(handle module, handle rest) {
  expect_word_list(rest);
  PyObject* head = PyList_GetItem(rest.ptr(), 0);  // borrowed; IndexError on an empty list
  if (head == nullptr) core::throw_current();
  object first = core::borrow(head);
  range_query q{parse_date(module, first), object(), core::borrow(PB_TEXT("day")),
                core::borrow(PB_TEXT("none"))};
  Py_ssize_t idx = 1;
  if (object w = word_at(rest, idx); w && accepted_by(module, PB_TEXT("_is_date"), w)) {
    q.end = parse_date(module, w);
    ++idx;
  }
  if (object w = word_at(rest, idx); w && accepted_by(module, PB_TEXT("_is_period"), w)) {
    q.period = w;
    ++idx;
  }
  if (object w = word_at(rest, idx)) q.adjust = w;
  if (!q.end) {
    object dt = core::getattr(core::global(module, PB_TEXT("datetime")), PB_TEXT("datetime"));
    q.end = core::call_method(core::call_method(dt, PB_TEXT("now")), PB_TEXT("date"));
  }
  return q;
}

// With count 156, bar_sec 604800 and factor 1.02 the product is 94348800, scaled to 96235776;
// divided by 86400 that is 1113.84, so the result is 1114.
object back_days_of(handle module, handle count, handle bar_sec, handle factor) {
  // Exact types only, since a subclass may define its own arithmetic. An overflow, or no value
  // from logic::back_days, drops through to the general road.
  if (PyLong_CheckExact(count.ptr()) && PyLong_CheckExact(bar_sec.ptr()) &&
      PyFloat_CheckExact(factor.ptr())) {
    int overflow_c = 0;
    int overflow_b = 0;
    long long c = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow_c);
    long long b = PyLong_AsLongLongAndOverflow(bar_sec.ptr(), &overflow_b);
    if (PyErr_Occurred()) core::throw_current();
    if (overflow_c == 0 && overflow_b == 0) {
      if (auto days = logic::back_days(c, b, PyFloat_AS_DOUBLE(factor.ptr()))) {
        return core::require(PyLong_FromLongLong(*days));
      }
    }
  }
  // Huge counts and other number types: the interpreter's own arithmetic and errors.
  object product = core::require(PyNumber_Multiply(count.ptr(), bar_sec.ptr()));
  object scaled = core::require(PyNumber_Multiply(product.ptr(), factor.ptr()));
  object day = core::require(PyLong_FromLong(86400));
  object quotient = core::require(PyNumber_TrueDivide(scaled.ptr(), day.ptr()));
  return core::call_method(core::global(module, PB_TEXT("math")), PB_TEXT("ceil"), quotient);
}

object iso_date(handle date) { return core::call_method(date, PB_TEXT("isoformat")); }

// The match is case-sensitive, so "ADJ" does not count as "adj".
bool is_adjusted(handle module, handle adjust) {
  object keywords = core::global(module, PB_TEXT("ADJUST_KEYWORDS"));
  return core::require(PySequence_Contains(keywords.ptr(), adjust.ptr())) == 1;
}

}  // namespace pricebar
