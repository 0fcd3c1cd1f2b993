// The module tables that turn period and adjustment words into broker and
// public-data settings, and the event columns a download drops.
//
//   PERIOD_MAP = {"1m": "1 min", ...}          # 17 rows: canonical, then aliases
//   ADJUST_KEYWORDS = {"adj", "forward"}
//   BAR_SECONDS, PERIOD_DEFAULT_COUNT, DURATION_FACTOR, YF_PERIOD, YF_INTERVAL
#pragma once

#include "core/ref.hpp"

namespace pricebar {

// Makes the constants that outlive one load (the event-column pair).
void make_constants();

// Builds the seven tables and binds them on the module, in their order.
void bind_tables(core::handle module);

// ("Dividends", "Stock Splits"): the columns of a download that are dropped,
// in the order they are tried. Borrowed; made by make_constants().
core::handle event_columns() noexcept;

}  // namespace pricebar
