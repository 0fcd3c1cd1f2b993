// Today's one-minute bars from public data.
//
//   async def _intraday_yfinance(self) -> dict:
//       cache hit -> {"symbol", "type": "intraday", "bars", "source": "cache"}
//       else download period="1d", interval="1m", store, print, return
#include "core/args.hpp"
#include "core/dict.hpp"
#include "core/log.hpp"
#include "pricebar/query.hpp"

namespace pricebar {

namespace {


// Answers with the current day's one-minute bars, from the cache when it can and from a download
// otherwise. The entry point parses the arguments and spawns body, which looks up the symbol's
// key, awaits _yf_history on a miss, normalises the table, stores its records and prints it. Both
// successful paths build their dict through answer and differ only in bars and source.
bool truthy(handle v) { return core::require(PyObject_IsTrue(v.ptr())) == 1; }

object answer(handle self, handle bars, PyObject* source) {
  return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                        {PB_TEXT("type"), PB_TEXT("intraday")},
                        {PB_TEXT("bars"), bars},
                        {PB_TEXT("source"), source}});
}

core::task body(core::frame f) {
  handle self = f.arg(0);
  handle module = f.module();
  core::log(module, PB_TEXT("info"), PB_TEXT("[{}] yfinance intraday"), symbol_of(self));

  object cache = cache_object(module);
  // Called on the class without an instance, which works because intraday_key is a static method.
  object key = core::call_method(core::global(module, PB_TEXT("PricebarCache")), PB_TEXT("intraday_key"),
                                 symbol_of(self));
  object cached = core::call_method(cache, PB_TEXT("get"), key);
  // Only None counts as a miss: a cached empty list is still a hit.
  if (!cached.is_none()) {
    core::log(module, PB_TEXT("info"), PB_TEXT("[{}] intraday cache hit (yfinance path)"), symbol_of(self));
    co_return answer(self, cached, PB_TEXT("cache"));
  }

  object download = core::call_kw(core::getattr(self, PB_TEXT("_yf_history")), {},
                                  {{PB_TEXT("period"), PB_TEXT("1d")},
                                   {PB_TEXT("interval"), PB_TEXT("1m")},
                                   {PB_TEXT("auto_adjust"), Py_False}});
  object hist = co_await core::await_(std::move(download));
  // A failed fetch is logged and comes back as None, which has no `empty` attribute, so None is
  // tested first. Neither case writes to the cache, so the next call tries the download again.
  if (hist.is_none() || truthy(core::getattr(hist, PB_TEXT("empty")))) {
    co_return core::dict_of({{PB_TEXT("error"), PB_TEXT("No intraday data")},
                             {PB_TEXT("symbol"), symbol_of(self)}});
  }

  // The table is kept beside its records: printFrame takes the table, the cache and the answer
  // take the list of one dict per row.
  object df = core::call(core::global(module, PB_TEXT("_normalize_yfinance_df")), hist);
  object bars = core::call_kw(core::getattr(df, PB_TEXT("to_dict")), {},
                              {{PB_TEXT("orient"), PB_TEXT("records")}});
  // Stored before printing: a failing print still leaves the minute bars cached.
  core::call_method(cache, PB_TEXT("set"), key, bars);
  object title = core::require(PyUnicode_FromFormat("%S Intraday [yfinance]", symbol_of(self).ptr()));
  core::call(core::global(module, PB_TEXT("printFrame")), df, title);
  co_return answer(self, bars, PB_TEXT("yfinance"));
}

}  // namespace

PRICEBAR_ENTRY(intraday_yfinance) {
  return core::guard_object([&] {
    auto [self] = core::parse_args<1>("_intraday_yfinance", {"self"}, 1, args, nargs, kwnames);
    return core::spawn(module, PB_TEXT("_intraday_yfinance"), PB_TEXT("CmdOpPricebar._intraday_yfinance"),
                       {self}, body);
  });
}

}  // namespace pricebar
