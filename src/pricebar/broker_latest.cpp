// async def _pricebar(self, contract: "Contract", rest: "list[str]") -> "dict":
//     latest N bars of a period from the gateway, through the bar cache:
//     exact count key, then a larger cached count, then one broker request
//     whose last N bars are printed, stored and returned.
#include "core/args.hpp"
#include "core/dict.hpp"
#include "core/log.hpp"
#include "pricebar/broker_bars.hpp"
#include "pricebar/query.hpp"

namespace pricebar {

namespace {

// PyObject_Size reports failure as -1 with the Python error set, which becomes a C++ throw here.
// The result is a Python int, ready for an answer dict or a title.
object length_of(handle sequence) {
  Py_ssize_t n = PyObject_Size(sequence.ptr());
  if (n < 0) core::throw_current();
  return core::require(PyLong_FromSsize_t(n));
}

// There is one await, at the broker request. A refused count, an exact hit and a larger-count hit
// all return before it.
core::task latest_body(core::frame f) {
  handle module = f.module();
  handle self = f.arg(0);
  handle contract = f.arg(1);
  handle rest = f.arg(2);

  latest_query q = read_latest_words(module, rest);

  // Zero or negative counts would give an empty or negative look-back and a
  // trim that keeps the wrong bars; they are refused before any cache or
  // gateway work.
  object one = core::require(PyLong_FromLong(1));
  // Compared as Python objects, so a count too large for a C integer is judged correctly too. A
  // count of 0 or -5 stops here, 1 goes on.
  if (core::require(PyObject_RichCompareBool(q.count.ptr(), one.ptr(), Py_LT))) {
    core::log(module, PB_TEXT("error"), PB_TEXT("[{}] Count must be at least 1: {}"), symbol_of(self),
              q.count);
    co_return core::dict_of({{PB_TEXT("error"), PB_TEXT("Count must be at least 1")},
                             {PB_TEXT("symbol"), symbol_of(self)}});
  }

  // The same adjust word is passed to count_key below, so the kind of price requested and the key
  // it is stored under must keep following one value.
  handle what = is_adjusted(module, q.adjust) ? PB_TEXT("ADJUSTED_LAST") : PB_TEXT("TRADES");
  object period_map = core::global(module, PB_TEXT("PERIOD_MAP"));
  // A period missing from PERIOD_MAP raises here, before the cache is asked, so it fails even if
  // bars for it are stored.
  object ib_period = core::require(PyObject_GetItem(period_map.ptr(), q.period.ptr()));
  object default_sec = core::require(PyLong_FromLong(86400));
  // BAR_SECONDS is looked up by the broker's bar size, DURATION_FACTOR by the query's own period.
  // Both lookups carry a default: one day per bar and a factor of 1.0.
  object bar_sec = table_row(module, PB_TEXT("BAR_SECONDS"), ib_period, default_sec);
  object default_factor = core::require(PyFloat_FromDouble(1.0));
  object factor = table_row(module, PB_TEXT("DURATION_FACTOR"), q.period, default_factor);
  // By the arithmetic of logic::back_days with both defaults, a count of 250 gives 250 days and
  // then "250 D"; a count of 400 gives 400 days, and 400 / 365 rounds up to "2 Y".
  object back_days = back_days_of(module, q.count, bar_sec, factor);
  object duration = core::call(core::global(module, PB_TEXT("_calc_duration")), back_days);

  object cache = cache_object(module);
  object cache_type = core::global(module, PB_TEXT("PricebarCache"));
  object key = core::call_method(cache_type, PB_TEXT("count_key"), symbol_of(self), q.period, q.adjust,
                                 q.count);

  object hit = core::call_method(cache, PB_TEXT("get"), key);
  if (!hit.is_none()) {
    core::log(module, PB_TEXT("info"), PB_TEXT("[{}] pricebar exact cache hit: {} {} {}"),
              symbol_of(self), q.period, q.count, q.adjust);
    // The reported count is the number of bars held, not the number asked for: an entry stored
    // under count 250 with 180 bars answers 180.
    co_return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                             {PB_TEXT("period"), q.period},
                             {PB_TEXT("count"), length_of(hit)},
                             {PB_TEXT("adjust"), q.adjust},
                             {PB_TEXT("bars"), hit},
                             {PB_TEXT("cached"), handle(Py_True)}});
  }

  // Asked only after the exact key missed: a query for 100 bars can be met from an entry stored
  // for 250.
  object larger = core::call_method(cache, PB_TEXT("try_larger_count"), symbol_of(self), q.period,
                                    q.adjust, q.count);
  if (!larger.is_none()) {
    core::log(module, PB_TEXT("info"), PB_TEXT("[{}] pricebar larger-cache hit: {} {} {}"),
              symbol_of(self), q.period, q.count, q.adjust);
    // Also stored under the exact key, so that a repeat of this query can stop at the first
    // lookup.
    core::call_method(cache, PB_TEXT("set"), key, larger);
    co_return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                             {PB_TEXT("period"), q.period},
                             {PB_TEXT("count"), length_of(larger)},
                             {PB_TEXT("adjust"), q.adjust},
                             {PB_TEXT("bars"), larger},
                             {PB_TEXT("cached"), handle(Py_True)}});
  }

  core::log(module, PB_TEXT("info"),
            PB_TEXT("[{}] pricebar: period={} ({}), count={}, duration={}, what={}"), symbol_of(self),
            q.period, ib_period, q.count, duration, what);
  object answer = co_await core::await_(request_bars(
      self, contract, {PB_TEXT(""), duration, ib_period, what}));
  // An empty answer returns before the store and leaves no entry behind.
  if (!core::require(PyObject_IsTrue(answer.ptr()))) {
    core::log(module, PB_TEXT("error"), PB_TEXT("[{}] No data returned"), symbol_of(self));
    co_return core::dict_of({{PB_TEXT("error"), PB_TEXT("No data returned")},
                             {PB_TEXT("symbol"), symbol_of(self)}});
  }

  // Builds answer[-N:], since the rounded-up look-back can bring more bars than asked for. With N
  // = 250, an answer of 375 bars keeps the last 250 and one of 180 keeps all 180.
  object from = core::require(PyNumber_Negative(q.count.ptr()));
  object last_n = core::require(PySlice_New(from.ptr(), nullptr, nullptr));
  object kept = core::require(PyObject_GetItem(answer.ptr(), last_n.ptr()));

  object table = broker_bar_table(module, kept);
  // The temporary made by length_of lives until this full expression ends, so its raw pointer
  // stays valid during the call. The title counts the bars kept, not those requested.
  object title = core::require(PyUnicode_FromFormat(
      "%S %S (%S bars)%s", symbol_of(self).ptr(), q.period.ptr(), length_of(kept).ptr(),
      is_adjusted(module, q.adjust) ? " (adjusted)" : ""));
  object bars = print_then_store(module, cache, key, table, title);
  // A fresh answer has no "cached" entry at all, so a reader must take its absence as not cached.
  co_return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                           {PB_TEXT("period"), q.period},
                           {PB_TEXT("count"), length_of(bars)},
                           {PB_TEXT("adjust"), q.adjust},
                           {PB_TEXT("bars"), bars}});
}

}  // namespace

PRICEBAR_ENTRY(pricebar_latest) {
  return core::guard_object([&] {
    static const char* const names[] = {"self", "contract", "rest"};
    auto [self, contract, rest] = core::parse_args<3>("_pricebar", names, 3, args, nargs, kwnames);
    core::expect_list(rest, "_pricebar", "rest");
    return core::spawn(module, PB_TEXT("_pricebar"), PB_TEXT("CmdOpPricebar._pricebar"),
                       {self, contract, rest}, latest_body);
  });
}

}  // namespace pricebar
