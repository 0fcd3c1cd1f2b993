// def _strip_tz(df):
//     try:
//         df["date"] = df["date"].dt.tz_localize(None)
//     except Exception:
//         pass
//     return df
//
// and the conversion of broker bars that the three broker-road queries share.
#include "pricebar/broker_bars.hpp"

#include "core/args.hpp"

namespace pricebar {

namespace {

// Drops the zone of df["date"], keeping each stamp's wall-clock time. A frame
// without the column, or with calendar dates there (no .dt accessor), stays
// as it was.
void drop_date_zone(handle df) {
  try {
    object column = core::require(PyObject_GetItem(df.ptr(), PB_TEXT("date")));
    object accessor = core::getattr(column, PB_TEXT("dt"));
    object naive = core::call_method(accessor, PB_TEXT("tz_localize"), handle(Py_None));
    core::require(PyObject_SetItem(df.ptr(), PB_TEXT("date"), naive.ptr()));
  } catch (core::error& e) {
    // Cancellation, interrupts and exits are not Exceptions: they go on.
    if (!e.matches(PyExc_Exception)) throw;
  }
}

}  // namespace

PRICEBAR_ENTRY(strip_tz) {
  return core::guard_object([&] {
    static const char* const names[] = {"df"};
    auto [df] = core::parse_args<1>("_strip_tz", names, 1, args, nargs, kwnames);
    (void)module;
    drop_date_zone(df);
    return core::borrow(df);
  });
}

object broker_bar_table(handle module, handle bars) {
  object pd = core::global(module, PB_TEXT("pd"));
  object frame_type = core::getattr(pd, PB_TEXT("DataFrame"));
  object table = core::call(frame_type, bars);
  object converted = core::call_method(table, PB_TEXT("convert_dtypes"));
  object strip = core::global(module, PB_TEXT("_strip_tz"));
  return core::call(strip, converted);
}

object bar_records(handle table) {
  object to_dict = core::getattr(table, PB_TEXT("to_dict"));
  return core::call_kw(to_dict, {}, {{PB_TEXT("orient"), PB_TEXT("records")}});
}

object request_bars(handle command, handle contract, const broker_request& request) {
  object ib = core::getattr(command, PB_TEXT("ib"));
  object method = core::getattr(ib, PB_TEXT("reqHistoricalDataAsync"));
  object timeout = core::require(PyLong_FromLong(60));
  return core::call_kw(method, {contract},
                       {{PB_TEXT("endDateTime"), request.end_date_time},
                        {PB_TEXT("durationStr"), request.duration},
                        {PB_TEXT("barSizeSetting"), request.bar_size},
                        {PB_TEXT("whatToShow"), request.what_to_show},
                        {PB_TEXT("useRTH"), handle(Py_True)},
                        {PB_TEXT("keepUpToDate"), handle(Py_False)},
                        {PB_TEXT("timeout"), timeout}});
}

object print_then_store(handle module, handle cache, handle key, handle table, handle title) {
  core::call(core::global(module, PB_TEXT("printFrame")), table, title);
  object bars = bar_records(table);
  core::call_method(cache, PB_TEXT("set"), key, bars);
  return bars;
}

}  // namespace pricebar
