// The date-range query from public data.
//
//   async def _history_yfinance(self, rest):
//       start, end, period, adjust = <words>
//       if start >= end: return {"error": "Start must be before end", ...}
//       cache hit -> {..., "cached": True}
//       else download start..end in YF_INTERVAL bars, print, store, return
#include "core/args.hpp"
#include "core/dict.hpp"
#include "core/log.hpp"
#include "pricebar/query.hpp"

namespace pricebar {

namespace {


// Answers a query for bars between two dates, from the cache or by download. The entry point
// checks the arguments and spawns body, which reads the words into a range, refuses an empty or
// reversed one, and looks up a key made from the whole query. On a miss it awaits _yf_history,
// normalises the table, prints it, stores the records and returns them with the query's fields.
bool truthy(handle v) { return core::require(PyObject_IsTrue(v.ptr())) == 1; }

core::task body(core::frame f) {
  handle self = f.arg(0);
  handle module = f.module();
  range_query q = read_range_words(module, f.arg(1));
  // The ISO texts serve the key, the log, the title and the answers; the comparison and the
  // download use the original q.start and q.end.
  object start = iso_date(q.start);
  object end = iso_date(q.end);

  // Equal dates are refused too, since yfinance treats the end as exclusive: 2024-03-05 to
  // 2024-03-05 is an error, 2024-03-05 to 2024-03-06 goes on.
  if (core::require(PyObject_RichCompareBool(q.start.ptr(), q.end.ptr(), Py_GE)) == 1) {
    co_return core::dict_of({{PB_TEXT("error"), PB_TEXT("Start must be before end")},
                             {PB_TEXT("start"), start},
                             {PB_TEXT("end"), end}});
  }

  object cache = cache_object(module);
  // The arguments follow the order of range_key's signature. Period and adjust are part of the
  // key, so the same dates asked for with another period get their own entry.
  object key = core::call_method(core::global(module, PB_TEXT("PricebarCache")), PB_TEXT("range_key"),
                                 symbol_of(self), q.period, q.adjust, start, end);
  object cached = core::call_method(cache, PB_TEXT("get"), key);
  if (!cached.is_none()) {
    // A hit is marked by "cached" and has no "source"; a download is the other way round, so a
    // caller must not expect both.
    co_return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                             {PB_TEXT("period"), q.period},
                             {PB_TEXT("start"), start},
                             {PB_TEXT("end"), end},
                             {PB_TEXT("adjust"), q.adjust},
                             {PB_TEXT("bars"), cached},
                             {PB_TEXT("cached"), Py_True}});
  }

  // Worked out only after a miss, because neither value is part of the key or of the answer.
  object interval = table_row(module, PB_TEXT("YF_INTERVAL"), q.period, PB_TEXT("1d"));
  object adjusted = core::boolean(is_adjusted(module, q.adjust));
  core::log(module, PB_TEXT("info"), PB_TEXT("[{}] yfinance history: {} \u2192 {}, interval={}, adjust={}"),
            symbol_of(self), start, end, interval, adjusted);

  // The explicit start and end take the place of the "period" keyword that the other queries send
  // to the same method.
  object download = core::call_kw(core::getattr(self, PB_TEXT("_yf_history")), {},
                                  {{PB_TEXT("start"), q.start},
                                   {PB_TEXT("end"), q.end},
                                   {PB_TEXT("interval"), interval},
                                   {PB_TEXT("auto_adjust"), adjusted}});
  // The key and both date texts are owned by the coroutine, so they outlive the suspension and
  // still describe this query when the result is stored.
  object hist = co_await core::await_(std::move(download));
  if (hist.is_none() || truthy(core::getattr(hist, PB_TEXT("empty")))) {
    co_return core::dict_of({{PB_TEXT("error"), PB_TEXT("No data in range")},
                             {PB_TEXT("symbol"), symbol_of(self)},
                             {PB_TEXT("start"), start},
                             {PB_TEXT("end"), end}});
  }

  object df = core::call(core::global(module, PB_TEXT("_normalize_yfinance_df")), hist);
  object bars = core::call_kw(core::getattr(df, PB_TEXT("to_dict")), {},
                              {{PB_TEXT("orient"), PB_TEXT("records")}});
  // %S takes str() of the symbol and the period, while %U needs real str objects, which start and
  // end must therefore be. A title reads like "ABC day 2024-01-02 ~ 2024-02-01 [yfinance]".
  object title = core::require(PyUnicode_FromFormat("%S %S %U ~ %U [yfinance]", symbol_of(self).ptr(),
                                                    q.period.ptr(), start.ptr(), end.ptr()));
  // Printed before it is stored: a table that cannot be shown is not kept.
  core::call(core::global(module, PB_TEXT("printFrame")), df, title);
  core::call_method(cache, PB_TEXT("set"), key, bars);
  co_return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                           {PB_TEXT("period"), q.period},
                           {PB_TEXT("start"), start},
                           {PB_TEXT("end"), end},
                           {PB_TEXT("adjust"), q.adjust},
                           {PB_TEXT("bars"), bars},
                           {PB_TEXT("source"), PB_TEXT("yfinance")}});
}

}  // namespace

// rest is checked before the task is spawned, so a wrong type is reported by the call itself and
// not by a later await. The order {self, rest} is what body reads as f.arg(0) and f.arg(1).
PRICEBAR_ENTRY(history_yfinance) {
  return core::guard_object([&] {
    auto [self, rest] = core::parse_args<2>("_history_yfinance", {"self", "rest"}, 2, args, nargs, kwnames);
    core::expect_list(rest, "_history_yfinance", "rest");
    return core::spawn(module, PB_TEXT("_history_yfinance"), PB_TEXT("CmdOpPricebar._history_yfinance"),
                       {self, rest}, body);
  });
}

}  // namespace pricebar
