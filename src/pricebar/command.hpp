// Internal interface of the pricebar command module.
//
// Entry points follow the vectorcall convention of core::function_impl: the
// first parameter is this module, and for methods of CmdOpPricebar args[0]
// is the command object. Each file of this folder owns the entry points
// named beside it.
#pragma once

#include "core/call.hpp"
#include "core/coro.hpp"

namespace pricebar {

using core::handle;
using core::object;

#define PRICEBAR_ENTRY(name) \
  PyObject* name(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

// run.cpp: argmap, run, _run_yfinance
PRICEBAR_ENTRY(argmap);
PRICEBAR_ENTRY(run);
PRICEBAR_ENTRY(run_yfinance);

// broker_latest.cpp, broker_range.cpp, broker_intraday.cpp: the broker road
PRICEBAR_ENTRY(pricebar_latest);    // _pricebar
PRICEBAR_ENTRY(history);            // _history
PRICEBAR_ENTRY(intraday);           // _intraday
// broker_bars.cpp: _strip_tz (module function)
PRICEBAR_ENTRY(strip_tz);

// yf_download.cpp: _yf_history, _normalize_yfinance_df (module function)
PRICEBAR_ENTRY(yf_history);
PRICEBAR_ENTRY(normalize_yfinance_df);
// yf_latest.cpp, yf_range.cpp, yf_intraday.cpp: the public-data road
PRICEBAR_ENTRY(pricebar_yfinance);  // _pricebar_yfinance
PRICEBAR_ENTRY(history_yfinance);   // _history_yfinance
PRICEBAR_ENTRY(intraday_yfinance);  // _intraday_yfinance

// tokens.cpp: _is_date, _is_period, _parse_date, _calc_duration (module functions)
PRICEBAR_ENTRY(is_date);
PRICEBAR_ENTRY(is_period);
PRICEBAR_ENTRY(parse_date);
PRICEBAR_ENTRY(calc_duration);

// module.cpp: _get_cache (module function)
PRICEBAR_ENTRY(get_cache);

// command_class.cpp: creates, decorates and binds CmdOpPricebar (last step of the load).
void bind_command_class(handle module);

}  // namespace pricebar
