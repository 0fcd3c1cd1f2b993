// The broker's bar objects as a table and as a bar list (broker_bars.cpp).
//
//   table = _strip_tz(pd.DataFrame(bars).convert_dtypes())
//   records = table.to_dict(orient="records")
//
// The three broker-road queries print the table between the two steps, so a
// failing print leaves nothing to store.
#pragma once

#include "pricebar/command.hpp"

namespace pricebar {

// The module's `pd` and `_strip_tz` are looked up at the call.
object broker_bar_table(handle module, handle bars);

// One dict per row, in row order, keyed by the column names.
object bar_records(handle table);

// printFrame(table, title), then the table's records stored under `key` and
// returned: printing first, so a failing print stores nothing.
object print_then_store(handle module, handle cache, handle key, handle table, handle title);

// The query's request keywords after the contract, in the order the broker
// client's request takes them; shared by the three queries.
struct broker_request {
  handle end_date_time;
  handle duration;
  handle bar_size;
  handle what_to_show;
};
// ib.reqHistoricalDataAsync(contract, endDateTime=..., durationStr=...,
// barSizeSetting=..., whatToShow=..., useRTH=True, keepUpToDate=False,
// timeout=60), not yet awaited. `ib` is read from the command now.
object request_bars(handle command, handle contract, const broker_request& request);

}  // namespace pricebar
