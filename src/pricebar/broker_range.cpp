// async def _history(self, contract: "Contract", rest: "list[str]") -> "dict":
//     bars of a date range from the gateway, through the bar cache: the
//     whole answer is printed, stored under the range key and returned.
#include "core/args.hpp"
#include "core/dict.hpp"
#include "core/log.hpp"
#include "pricebar/broker_bars.hpp"
#include "pricebar/query.hpp"

namespace pricebar {

namespace {

// The dates are checked first, then the request's terms are worked out, and only then is the cache
// asked; the gateway comes last.
core::task history_body(core::frame f) {
  handle module = f.module();
  handle self = f.arg(0);
  handle contract = f.arg(1);
  handle rest = f.arg(2);

  range_query q = read_range_words(module, rest);
  // The ISO texts serve the logs, the key, the title and the answers. The date objects in q stay
  // in use for comparing, subtracting and the request's end.
  object start = iso_date(q.start);
  object end = iso_date(q.end);

  // Equal dates are refused too, so 2025-01-01 to 2025-01-01 stops here. The shortest span that
  // passes is one day, which keeps the duration below at "1 D" or more.
  if (core::require(PyObject_RichCompareBool(q.start.ptr(), q.end.ptr(), Py_GE))) {
    core::log(module, PB_TEXT("error"), PB_TEXT("Start must be before end: {} >= {}"), start,
              end);
    co_return core::dict_of({{PB_TEXT("error"), PB_TEXT("Start must be before end")},
                             {PB_TEXT("start"), start},
                             {PB_TEXT("end"), end}});
  }

  handle what = is_adjusted(module, q.adjust) ? PB_TEXT("ADJUSTED_LAST") : PB_TEXT("TRADES");
  object period_map = core::global(module, PB_TEXT("PERIOD_MAP"));
  object bar_size = core::require(PyObject_GetItem(period_map.ptr(), q.period.ptr()));
  // 2025-01-01 to 2025-06-01 is 151 days, hence "151 D". 2024-01-01 to 2025-06-01 is 517 days,
  // which becomes "2 Y" and reaches back past the start.
  object span = core::require(PyNumber_Subtract(q.end.ptr(), q.start.ptr()));
  object days = core::getattr(span, PB_TEXT("days"));
  object duration = core::call(core::global(module, PB_TEXT("_calc_duration")), days);

  // Logged before the cache lookup, so this line appears for hits as well.
  core::log(module, PB_TEXT("info"),
            PB_TEXT("[{}] history: {} \u2192 {}, period={} ({}), duration={}, what={}"),
            symbol_of(self), start, end, q.period, bar_size, duration, what);

  object cache = cache_object(module);
  object cache_type = core::global(module, PB_TEXT("PricebarCache"));
  // Both dates, the period and the adjust word go into the key, so the entry belongs to this exact
  // range; unlike the latest-bars query, no wider entry is tried.
  object key = core::call_method(cache_type, PB_TEXT("range_key"), symbol_of(self), q.period, q.adjust,
                                 start, end);
  object hit = core::call_method(cache, PB_TEXT("get"), key);
  if (!hit.is_none()) {
    core::log(module, PB_TEXT("info"), PB_TEXT("[{}] history cache hit: {}~{} {} {}"), symbol_of(self),
              start, end, q.period, q.adjust);
    co_return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                             {PB_TEXT("period"), q.period},
                             {PB_TEXT("start"), start},
                             {PB_TEXT("end"), end},
                             {PB_TEXT("adjust"), q.adjust},
                             {PB_TEXT("bars"), hit},
                             {PB_TEXT("cached"), handle(Py_True)}});
  }

  // The start date is not sent. It reaches the gateway only through the duration, counted back
  // from q.end.
  object answer =
      co_await core::await_(request_bars(self, contract, {q.end, duration, bar_size, what}));
  // An empty answer is reported with the range but not stored, so the same query asks the gateway
  // again.
  if (!core::require(PyObject_IsTrue(answer.ptr()))) {
    core::log(module, PB_TEXT("error"), PB_TEXT("[{}] No data in range {} \u2192 {}"), symbol_of(self),
              start, end);
    co_return core::dict_of({{PB_TEXT("error"), PB_TEXT("No data in range")},
                             {PB_TEXT("symbol"), symbol_of(self)},
                             {PB_TEXT("start"), start},
                             {PB_TEXT("end"), end}});
  }

  // No trim: with a look-back in whole years the answer may begin before the
  // start date, and those bars are kept too.
  object table = broker_bar_table(module, answer);
  // %U needs real str objects, so iso_date must go on returning text; %S takes str() of whatever
  // object it gets.
  object title = core::require(PyUnicode_FromFormat(
      "%S %S %U ~ %U%s", symbol_of(self).ptr(), q.period.ptr(), start.ptr(), end.ptr(),
      is_adjusted(module, q.adjust) ? " (adjusted)" : ""));
  object bars = print_then_store(module, cache, key, table, title);
  co_return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                           {PB_TEXT("period"), q.period},
                           {PB_TEXT("start"), start},
                           {PB_TEXT("end"), end},
                           {PB_TEXT("adjust"), q.adjust},
                           {PB_TEXT("bars"), bars}});
}

}  // namespace

// The arguments, with the check on rest, are dealt with before the spawn, so history_body can read
// its three by position.
PRICEBAR_ENTRY(history) {
  return core::guard_object([&] {
    static const char* const names[] = {"self", "contract", "rest"};
    auto [self, contract, rest] = core::parse_args<3>("_history", names, 3, args, nargs, kwnames);
    core::expect_list(rest, "_history", "rest");
    return core::spawn(module, PB_TEXT("_history"), PB_TEXT("CmdOpPricebar._history"),
                       {self, contract, rest}, history_body);
  });
}

}  // namespace pricebar
