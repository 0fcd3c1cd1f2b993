// The three key forms:
//   count_key(symbol, period, adjust, count)   -> "AAPL:day:none:count_250"
//   range_key(symbol, period, adjust, start, end)
//                                              -> "AAPL:day:none:2025-01-01_2025-06-01"
//   intraday_key(symbol)                       -> "AAPL:intraday:rth" (symbol upper-cased)
#include "core/args.hpp"
#include "core/call.hpp"
#include "core/number.hpp"
#include "core/text.hpp"
#include "pricebar_cache/methods.hpp"
#include "pricebar_cache/text_join.hpp"

namespace pricebar_cache {

// The number is put into decimal form by way of an int, so a count of 250 ends the key as
// "count_250". try_larger_count later reads that number back from the text after the last "_", so
// the digits must stay the final piece.
PyObject* count_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return core::guard_object([&] {
    auto [symbol, period, adjust, count] =
        core::parse_args("count_key", {"symbol", "period", "adjust", "count"}, 4, args, nargs, kwnames);
    // The count is converted before the texts are tested.
    core::object n = core::number_to_int(count, "count_key", "count");
    // These tests must come before join_text, which reads lengths and characters with macros that
    // do no type check of their own.
    core::expect_str(symbol, "count_key", "symbol");
    core::expect_str(period, "count_key", "period");
    core::expect_str(adjust, "count_key", "adjust");
    // The new str is held in a local because join_text takes handles, and the piece has to stay
    // alive until the copy is done.
    core::object digits = core::int_to_decimal(n);
    core::handle colon = PB_TEXT(":");
    return join_text({symbol, colon, period, colon, adjust, PB_TEXT(":count_"), digits});
  });
}

PyObject* range_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return core::guard_object([&] {
    auto [symbol, period, adjust, start, end] = core::parse_args(
        "range_key", {"symbol", "period", "adjust", "start", "end"}, 5, args, nargs, kwnames);
    core::expect_str(symbol, "range_key", "symbol");
    core::expect_str(period, "range_key", "period");
    core::expect_str(adjust, "range_key", "adjust");
    core::expect_str(start, "range_key", "start");
    core::expect_str(end, "range_key", "end");
    core::handle colon = PB_TEXT(":");
    // Both ends are copied as given, with no check of their form. try_larger_count passes over
    // such a key because its prefix has "count_" where this one has the start.
    return join_text({symbol, colon, period, colon, adjust, colon, start, PB_TEXT("_"), end});
  });
}

PyObject* intraday_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return core::guard_object([&] {
    auto [symbol] = core::parse_args("intraday_key", {"symbol"}, 1, args, nargs, kwnames);
    // Only this key form changes case: "aapl" gives "AAPL:intraday:rth" here, while count_key and
    // range_key keep "aapl" as it was typed.
    core::expect_str(symbol, "intraday_key", "symbol");
    // str.upper applies the full mapping: one character may become two ("ß" -> "SS").
    core::object upper = core::call_method(symbol, PB_TEXT("upper"));
    return join_text({upper, PB_TEXT(":intraday:rth")});
  });
}

}  // namespace pricebar_cache
