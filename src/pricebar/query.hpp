// Pieces shared by the query methods of both roads (query.cpp).
#pragma once

#include "pricebar/command.hpp"

namespace pricebar {

// The command's `symbol` field, read now (it may change between reads).
object symbol_of(handle command);

// The process-wide bar cache: the module's `_get_cache`, looked up and called now.
object cache_object(handle module);

// Words of a latest-N query: [period] [count] [adjust]. `rest` is a list (the
// query methods refuse anything else first, naming themselves); the module
// functions `_is_period` etc. are looked up at each use.
struct latest_query {
  object period;  // str: "day" or the period word as typed
  object count;   // int
  object adjust;  // str: "none" or the word as typed
};
latest_query read_latest_words(handle module, handle rest);

// Words of a date-range query: <start> [end] [period] [adjust].
struct range_query {
  object start;   // datetime.date
  object end;     // datetime.date (today when no end word)
  object period;  // str
  object adjust;  // str
};
range_query read_range_words(handle module, handle rest);

// The look-back in calendar days of a latest-N query:
// math.ceil(count * bar_sec * factor / 86400), as the interpreter works it out
// (integer product, then double precision), with the module's `math`.
object back_days_of(handle module, handle count, handle bar_sec, handle factor);

// The module table `table_name`, looked up now, read as table.get(key, fallback).
object table_row(handle module, PyObject* table_name, handle key, handle fallback);

// A datetime.date as "YYYY-MM-DD".
object iso_date(handle date);

// True when `adjust` is a member of the module's ADJUST_KEYWORDS.
bool is_adjusted(handle module, handle adjust);

}  // namespace pricebar
