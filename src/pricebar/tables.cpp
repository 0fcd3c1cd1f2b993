/*
 * Builds the lookup tables that a load binds on the module, and one tuple kept for the whole
 * process. Rows are written as C values, and an overload chosen by the row type turns each value
 * into a Python text, int or float. Each load gets new dicts and a new set, so changing them on
 * one module object leaves another's alone. The tuple needs make_constants() to run first; until
 * then event_columns() gives a null handle.
 */
#include "pricebar/tables.hpp"

#include "core/call.hpp"

#include <initializer_list>

namespace pricebar {

using core::handle;
using core::object;
using core::require;

namespace {

// Made once in the process, like the interned texts: the module supports one
// interpreter, and a later load after a failed one reuses it.
PyObject* event_pair = nullptr;

template <class V>
struct row {
  const char* key;
  V value;
};

object text(const char* s) { return require(PyUnicode_InternFromString(s)); }
object value_of(const char* s) { return text(s); }
object value_of(long v) { return require(PyLong_FromLong(v)); }
object value_of(double v) { return require(PyFloat_FromDouble(v)); }

template <class V>
object make_dict(std::initializer_list<row<V>> rows) {
  object d = require(PyDict_New());
  // The dict takes its own references, so the temporary key and value may go at the end of the
  // statement. A repeated key would keep its last value.
  for (const auto& r : rows) require(PyDict_SetItem(d.ptr(), text(r.key).ptr(), value_of(r.value).ptr()));
  return d;
}

void bind(handle module, const char* name, const object& table) {
  require(PyObject_SetAttrString(module.ptr(), name, table.ptr()));
}

}  // namespace

void make_constants() {
  if (event_pair != nullptr) return;
  object dividends = text("Dividends");
  object splits = text("Stock Splits");
  // The released reference is never given back, which keeps the tuple alive for the borrowed
  // handles.
  event_pair = require(PyTuple_Pack(2, dividends.ptr(), splits.ptr())).release();
}

handle event_columns() noexcept { return event_pair; }

// The tables chain: "1h" maps to "1 hour", and that text, not the period word, is the key in
// BAR_SECONDS, giving 3600. Take care with "1m", a minute, and "m", a month.
void bind_tables(handle module) {
  bind(module, "PERIOD_MAP",
       make_dict<const char*>({
           {"1m", "1 min"}, {"5m", "5 mins"}, {"15m", "15 mins"}, {"30m", "30 mins"},
           {"1h", "1 hour"}, {"day", "1 day"}, {"week", "1 week"}, {"month", "1 month"},
           {"year", "1 month"},
           // Aliases: used as typed, so they find no row in the other tables.
           {"minute", "1 min"}, {"hour", "1 hour"}, {"d", "1 day"}, {"w", "1 week"},
           {"m", "1 month"}, {"y", "1 month"}, {"1d", "1 day"}, {"1mo", "1 month"},
       }));

  object adjust = require(PySet_New(nullptr));
  require(PySet_Add(adjust.ptr(), text("adj").ptr()));
  require(PySet_Add(adjust.ptr(), text("forward").ptr()));
  bind(module, "ADJUST_KEYWORDS", adjust);

  bind(module, "BAR_SECONDS",
       make_dict<long>({
           {"1 secs", 1}, {"1 min", 60}, {"5 mins", 300}, {"15 mins", 900}, {"30 mins", 1800},
           {"1 hour", 3600}, {"1 day", 86400}, {"1 week", 604800},
           {"1 month", 2592000},  // thirty days
       }));
  // A "year" query uses monthly bars, so its default of 120 spans ten years.
  bind(module, "PERIOD_DEFAULT_COUNT",
       make_dict<long>({
           {"1m", 120}, {"5m", 78}, {"15m", 130}, {"30m", 130}, {"1h", 130}, {"day", 250},
           {"week", 156}, {"month", 60}, {"year", 120},
       }));
  // Other periods have no row, so a reader must bring its own fallback factor.
  bind(module, "DURATION_FACTOR", make_dict<double>({{"day", 1.4}, {"week", 1.02}}));
  bind(module, "YF_PERIOD",
       make_dict<const char*>({
           {"1m", "5d"}, {"5m", "5d"}, {"15m", "1mo"}, {"30m", "1mo"}, {"1h", "6mo"},
           {"day", "5y"}, {"week", "max"}, {"month", "max"}, {"year", "max"},
       }));
  bind(module, "YF_INTERVAL",
       make_dict<const char*>({
           {"1m", "1m"}, {"5m", "5m"}, {"15m", "15m"}, {"30m", "30m"}, {"1h", "60m"},
           {"day", "1d"}, {"week", "1wk"}, {"month", "1mo"}, {"year", "1mo"},
       }));
}

}  // namespace pricebar
