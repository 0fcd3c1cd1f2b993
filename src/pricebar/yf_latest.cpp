// The latest-N query from public data.
//
//   async def _pricebar_yfinance(self, rest):
//       period, count, adjust = <words>            # as the broker road reads them
//       if count < 1: return {"error": "Count must be at least 1", "symbol": ...}
//       exact hit / larger-count hit from the cache, else download YF_PERIOD
//       of YF_INTERVAL bars, keep the last `count`, print, store, return
#include "core/args.hpp"
#include "core/dict.hpp"
#include "core/log.hpp"
#include "pricebar/query.hpp"

namespace pricebar {

namespace {


bool truthy(handle v) { return core::require(PyObject_IsTrue(v.ptr())) == 1; }

object hit_result(handle self, const latest_query& q, handle bars) {
  Py_ssize_t n = PyObject_Size(bars.ptr());
  if (n < 0) core::throw_current();
  return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                        {PB_TEXT("period"), q.period},
                        {PB_TEXT("count"), core::require(PyLong_FromSsize_t(n))},
                        {PB_TEXT("adjust"), q.adjust},
                        {PB_TEXT("bars"), bars},
                        {PB_TEXT("cached"), Py_True}});
}

// The last `count` rows of the normalised table (count >= 1): the whole
// table when it has no more rows than that.
object last_rows(handle df, handle count) {
  Py_ssize_t rows = PyObject_Size(df.ptr());
  if (rows < 0) core::throw_current();
  object n = core::require(PyLong_FromSsize_t(rows));
  if (core::require(PyObject_RichCompareBool(count.ptr(), n.ptr(), Py_GE)) == 1) return core::borrow(df);
  Py_ssize_t keep = PyLong_AsSsize_t(count.ptr());
  if (keep == -1 && PyErr_Occurred()) core::throw_current();
  object start = core::require(PyLong_FromSsize_t(rows - keep));
  object window = core::require(PySlice_New(start.ptr(), Py_None, Py_None));
  object iloc = core::getattr(df, PB_TEXT("iloc"));
  return core::require(PyObject_GetItem(iloc.ptr(), window.ptr()));
}

core::task body(core::frame f) {
  handle self = f.arg(0);
  handle module = f.module();
  latest_query q = read_latest_words(module, f.arg(1));

  // A count below one asks for no bars at all; the download would be wasted.
  object one = core::require(PyLong_FromLong(1));
  if (core::require(PyObject_RichCompareBool(q.count.ptr(), one.ptr(), Py_LT)) == 1) {
    core::log(module, PB_TEXT("error"), PB_TEXT("[{}] Count must be at least 1: {}"), symbol_of(self), q.count);
    co_return core::dict_of({{PB_TEXT("error"), PB_TEXT("Count must be at least 1")},
                             {PB_TEXT("symbol"), symbol_of(self)}});
  }

  object cache = cache_object(module);
  object key = core::call_method(core::global(module, PB_TEXT("PricebarCache")), PB_TEXT("count_key"),
                                 symbol_of(self), q.period, q.adjust, q.count);
  object cached = core::call_method(cache, PB_TEXT("get"), key);
  if (!cached.is_none()) co_return hit_result(self, q, cached);
  object larger = core::call_method(cache, PB_TEXT("try_larger_count"), symbol_of(self), q.period,
                                    q.adjust, q.count);
  if (!larger.is_none()) {
    core::call_method(cache, PB_TEXT("set"), key, larger);
    co_return hit_result(self, q, larger);
  }

  object yf_period = table_row(module, PB_TEXT("YF_PERIOD"), q.period, PB_TEXT("1y"));
  object yf_interval = table_row(module, PB_TEXT("YF_INTERVAL"), q.period, PB_TEXT("1d"));
  object yf_adjust = core::boolean(is_adjusted(module, q.adjust));
  core::log(module, PB_TEXT("info"), PB_TEXT("[{}] yfinance pricebar: period={}, interval={}, count={}, adjust={}"),
            symbol_of(self), yf_period, yf_interval, q.count, yf_adjust);

  object download = core::call_kw(core::getattr(self, PB_TEXT("_yf_history")), {},
                                  {{PB_TEXT("period"), yf_period},
                                   {PB_TEXT("interval"), yf_interval},
                                   {PB_TEXT("auto_adjust"), yf_adjust}});
  object hist = co_await core::await_(std::move(download));
  if (hist.is_none() || truthy(core::getattr(hist, PB_TEXT("empty")))) {
    core::log(module, PB_TEXT("error"), PB_TEXT("[{}] yfinance returned no data"), symbol_of(self));
    co_return core::dict_of({{PB_TEXT("error"), PB_TEXT("No data returned")},
                             {PB_TEXT("symbol"), symbol_of(self)}});
  }

  object df = core::call(core::global(module, PB_TEXT("_normalize_yfinance_df")), hist);
  // Only the kept rows are converted, so the printed table, the stored list
  // and the title always agree.
  object table = last_rows(df, q.count);
  object bars = core::call_kw(core::getattr(table, PB_TEXT("to_dict")), {},
                              {{PB_TEXT("orient"), PB_TEXT("records")}});
  Py_ssize_t kept = PyObject_Size(bars.ptr());
  if (kept < 0) core::throw_current();
  object title = core::require(PyUnicode_FromFormat("%S %S (%zd bars) [yfinance]",
                                                    symbol_of(self).ptr(), q.period.ptr(), kept));
  core::call(core::global(module, PB_TEXT("printFrame")), table, title);
  core::call_method(cache, PB_TEXT("set"), key, bars);
  co_return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                           {PB_TEXT("period"), q.period},
                           {PB_TEXT("count"), core::require(PyLong_FromSsize_t(kept))},
                           {PB_TEXT("adjust"), q.adjust},
                           {PB_TEXT("bars"), bars},
                           {PB_TEXT("source"), PB_TEXT("yfinance")}});
}

}  // namespace

PRICEBAR_ENTRY(pricebar_yfinance) {
  return core::guard_object([&] {
    auto [self, rest] = core::parse_args<2>("_pricebar_yfinance", {"self", "rest"}, 2, args, nargs, kwnames);
    core::expect_list(rest, "_pricebar_yfinance", "rest");
    return core::spawn(module, PB_TEXT("_pricebar_yfinance"), PB_TEXT("CmdOpPricebar._pricebar_yfinance"),
                       {self, rest}, body);
  });
}

}  // namespace pricebar
