// The module functions that read the words of a query.
//
//   _is_date(s) -> bool          "today", "yesterday" or shaped YYYY-MM-DD
//   _is_period(s) -> bool        a key of PERIOD_MAP
//   _parse_date(s) -> date
//   _calc_duration(back_days) -> "N D" | "N Y"
#include "core/args.hpp"
#include "core/number.hpp"
#include "logic/duration.hpp"
#include "logic/tokens.hpp"
#include "pricebar/command.hpp"

#include <cmath>
#include <string>

namespace pricebar {

namespace {

// Case counts, so "Today" does not equal "today". The comparison raises no Python error.
bool equals(handle s, const char* ascii) { return PyUnicode_CompareWithASCIIString(s.ptr(), ascii) == 0; }

// Accepts decimal digits of any script, not only 0 to 9.
bool is_decimal(char32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)) != 0; }

bool has_date_shape(handle s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  // Besides ruling out long texts early, this keeps the copy below inside the fixed buffer.
  if (n > static_cast<Py_ssize_t>(logic::max_date_shape_length)) return false;
  char32_t cps[logic::max_date_shape_length];
  int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) cps[i] = PyUnicode_READ(kind, data, i);
  return logic::has_date_shape(cps, static_cast<std::size_t>(n), is_decimal);
}

// Returns a borrowed handle to the caller's argument, valid for the length of the call. The type
// check comes first because the character macros need a real str.
handle read_text_arg(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [s] = core::parse_args<1>(fname, {"s"}, 1, args, nargs, kwnames);
  core::expect_str(s, fname, "s");
  return s;
}

object text_of(const std::string& s) {
  return core::require(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Counts beyond the exact range of the pure code, with Python numbers.
object calc_duration_wide(handle days, int overflow) {
  // Negative counts stay in days however large they are; only positive ones are turned into years.
  if (overflow < 0) return core::require(PyUnicode_FromFormat("%S D", days.ptr()));
  object divisor = core::require(PyLong_FromLong(365));
  // True division gives a double, so a quotient too large for one raises OverflowError. Rounding
  // up makes a part year count as a whole one.
  object quotient = core::require(PyNumber_TrueDivide(days.ptr(), divisor.ptr()));
  double q = PyFloat_AsDouble(quotient.ptr());
  if (q == -1.0 && PyErr_Occurred()) core::throw_current();
  object years = core::require(PyLong_FromDouble(std::ceil(q)));
  return core::require(PyUnicode_FromFormat("%S Y", years.ptr()));
}

}  // namespace

// Tests keywords and shape without consulting a calendar; whether such a day exists is left to
// `fromisoformat` in `_parse_date`.
PRICEBAR_ENTRY(is_date) {
  (void)module;
  return core::guard_object([&] {
    handle s = read_text_arg("_is_date", args, nargs, kwnames);
    bool r = equals(s, "today") || equals(s, "yesterday") || has_date_shape(s);
    return core::boolean(r);
  });
}

PRICEBAR_ENTRY(is_period) {
  return core::guard_object([&] {
    handle s = read_text_arg("_is_period", args, nargs, kwnames);
    // Read at each call, so a row added to the table is accepted at once. Aliases count as periods
    // here because they are keys too.
    object table = core::global(module, PB_TEXT("PERIOD_MAP"));
    return core::boolean(core::require(PySequence_Contains(table.ptr(), s.ptr())) == 1);
  });
}

PRICEBAR_ENTRY(parse_date) {
  return core::guard_object([&] {
    handle s = read_text_arg("_parse_date", args, nargs, kwnames);
    object dt = core::getattr(core::global(module, PB_TEXT("datetime")), PB_TEXT("datetime"));
    bool today = equals(s, "today");
    // Only these two words are relative to now. A one-day timedelta is subtracted from the date,
    // so the step back crosses month and year ends correctly.
    if (today || equals(s, "yesterday")) {
      // The local wall clock, read on every call.
      object date = core::call_method(core::call_method(dt, PB_TEXT("now")), PB_TEXT("date"));
      if (today) return date;
      object timedelta = core::getattr(core::global(module, PB_TEXT("datetime")), PB_TEXT("timedelta"));
      object one = core::require(PyLong_FromLong(1));
      object day = core::call_kw(timedelta, {}, {{PB_TEXT("days"), one}});
      return core::require(PyNumber_Subtract(date.ptr(), day.ptr()));
    }
    // Any other text must be ISO format, or ValueError reaches the caller. The `date` call drops a
    // time of day.
    return core::call_method(core::call_method(dt, PB_TEXT("fromisoformat"), s), PB_TEXT("date"));
  });
}

PRICEBAR_ENTRY(calc_duration) {
  (void)module;
  return core::guard_object([&] {
    auto [arg] = core::parse_args<1>("_calc_duration", {"back_days"}, 1, args, nargs, kwnames);
    object days = core::number_to_int(arg, "_calc_duration", "back_days");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(days.ptr(), &overflow);
    // -1 is also a valid count, so only the error flag tells it from a failure.
    if (v == -1 && PyErr_Occurred()) core::throw_current();
    if (overflow != 0 || v > logic::max_exact_days || v < -logic::max_exact_days) {
      // On overflow the flag already holds the sign. A value that fits but exceeds the exact limit
      // gets its sign from v, because calc_duration_wide chooses between days and years by it.
      return calc_duration_wide(days, overflow != 0 ? overflow : (v < 0 ? -1 : 1));
    }
    return text_of(logic::calc_duration(v));
  });
}

}  // namespace pricebar
