// async def _intraday(self, contract: "Contract") -> "dict":
//     today's one-minute trade bars (regular hours) from the gateway, kept
//     under the symbol's intraday key, which the public-data road shares.
#include "core/args.hpp"
#include "core/dict.hpp"
#include "core/log.hpp"
#include "pricebar/broker_bars.hpp"
#include "pricebar/query.hpp"

namespace pricebar {

namespace {

// A cached answer ends the coroutine before its only await, so the gateway is asked on a miss
// alone.
core::task intraday_body(core::frame f) {
  handle module = f.module();
  handle self = f.arg(0);
  handle contract = f.arg(1);

  core::log(module, PB_TEXT("info"), PB_TEXT("[{}] intraday"), symbol_of(self));
  object cache = cache_object(module);
  object cache_type = core::global(module, PB_TEXT("PricebarCache"));
  object key = core::call_method(cache_type, PB_TEXT("intraday_key"), symbol_of(self));
  object hit = core::call_method(cache, PB_TEXT("get"), key);
  // Only None is a miss: the test is not for truth, so an empty cached list would still be a hit.
  if (!hit.is_none()) {
    core::log(module, PB_TEXT("info"), PB_TEXT("[{}] intraday cache hit"), symbol_of(self));
    co_return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                             {PB_TEXT("type"), PB_TEXT("intraday")},
                             {PB_TEXT("bars"), hit},
                             {PB_TEXT("source"), PB_TEXT("cache")}});
  }

  object answer = co_await core::await_(request_bars(
      self, contract, {PB_TEXT(""), PB_TEXT("1 D"), PB_TEXT("1 min"), PB_TEXT("TRADES")}));
  // Truth is asked of the object itself, so None and an empty list both end here. Returning before
  // the store keeps an empty answer out of the cache, and the next query asks the gateway again.
  if (!core::require(PyObject_IsTrue(answer.ptr()))) {
    core::log(module, PB_TEXT("error"), PB_TEXT("[{}] No intraday data"), symbol_of(self));
    co_return core::dict_of({{PB_TEXT("error"), PB_TEXT("No intraday data")},
                             {PB_TEXT("symbol"), symbol_of(self)}});
  }

  object table = broker_bar_table(module, answer);
  object title = core::require(PyUnicode_FromFormat("%S Intraday", symbol_of(self).ptr()));
  object bars = print_then_store(module, cache, key, table, title);
  // Fresh bars name their source as "ibkr"; a hit says "cache" whichever road stored the entry.
  co_return core::dict_of({{PB_TEXT("symbol"), symbol_of(self)},
                           {PB_TEXT("type"), PB_TEXT("intraday")},
                           {PB_TEXT("bars"), bars},
                           {PB_TEXT("source"), PB_TEXT("ibkr")}});
}

}  // namespace

// Arguments are parsed before the coroutine is spawned, so a wrong call fails at the call itself
// and not at the await.
PRICEBAR_ENTRY(intraday) {
  return core::guard_object([&] {
    static const char* const names[] = {"self", "contract"};
    auto [self, contract] = core::parse_args<2>("_intraday", names, 2, args, nargs, kwnames);
    return core::spawn(module, PB_TEXT("_intraday"), PB_TEXT("CmdOpPricebar._intraday"),
                       {self, contract}, intraday_body);
  });
}

}  // namespace pricebar
