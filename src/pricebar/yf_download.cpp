// The public-data download and the reshaping of its table into bar records.
//
//   async def _yf_history(self, **kwargs):
//       def _fetch():
//           try:
//               import os, yfinance
//               proxy = os.environ.get("HTTPS_PROXY")
//               if proxy: yfinance.config.network.proxy = {"https": proxy, "http": proxy}
//               return yfinance.Ticker(self.symbol).history(**dict(kwargs))
//           except Exception as exc:
//               logger.error("[{}] yfinance fetch failed: {}", self.symbol, str(exc))
//               return None
//       return await asyncio.to_thread(_fetch)
//
//   def _normalize_yfinance_df(hist): ...   # index -> "date", lower-case prices, average, barCount
#include "core/args.hpp"
#include "core/function.hpp"
#include "core/log.hpp"
#include "pricebar/command.hpp"
#include "pricebar/tables.hpp"

#include <utility>

namespace pricebar {

namespace {

// Runs on a worker thread of the loop's default executor. It holds the GIL
// like any thread running Python code, and touches only what it was handed
// (the command object and its own keyword mapping) and imported modules:
// never the awaiting coroutine or the event loop.
object fetch(handle module, handle self, handle kwargs) {
  try {
    object os = core::require(PyImport_ImportModule("os"));
    object yfinance = core::require(PyImport_ImportModule("yfinance"));
    object environ = core::getattr(os, PB_TEXT("environ"));
    object proxy = core::call_method(environ, PB_TEXT("get"), PB_TEXT("HTTPS_PROXY"));
    if (core::require(PyObject_IsTrue(proxy.ptr())) == 1) {
      object mapping = core::require(PyDict_New());
      core::require(PyDict_SetItem(mapping.ptr(), PB_TEXT("https"), proxy.ptr()));
      core::require(PyDict_SetItem(mapping.ptr(), PB_TEXT("http"), proxy.ptr()));
      object network = core::getattr(core::getattr(yfinance, PB_TEXT("config")), PB_TEXT("network"));
      core::require(PyObject_SetAttr(network.ptr(), PB_TEXT("proxy"), mapping.ptr()));
    }
    object ticker = core::call(core::getattr(yfinance, PB_TEXT("Ticker")),
                               core::getattr(self, PB_TEXT("symbol")));
    object history = core::getattr(ticker, PB_TEXT("history"));
    // The library gets a copy, so the caller's mapping is never changed by it.
    object keywords = core::require(PyDict_Copy(kwargs.ptr()));
    object no_args = core::require(PyTuple_New(0));
    return core::require(PyObject_Call(history.ptr(), no_args.ptr(), keywords.ptr()));
  } catch (core::error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    object text = core::require(PyObject_Str(e.value().ptr()));
    core::log(module, PB_TEXT("error"), PB_TEXT("[{}] yfinance fetch failed: {}"),
              core::getattr(self, PB_TEXT("symbol")), text);
    return core::none();
  }
}

// `_fetch` itself takes no arguments: it is bound, like a method, to the pair
// (command object, keyword mapping) of its download, which arrives as args[0].
PyObject* fetch_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return core::guard_object([&] {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
      core::raise(PyExc_TypeError, "_fetch() takes no keyword arguments");
    }
    if (nargs > 1) {
      core::raise_format(PyExc_TypeError, "_fetch() takes 0 positional arguments but %zd were given",
                         nargs - 1);
    }
    // Reachable bare through the method's __func__: take nothing else as the pair.
    if (nargs == 0 || !PyTuple_CheckExact(args[0]) || PyTuple_GET_SIZE(args[0]) != 2) {
      core::raise(PyExc_TypeError, "_fetch() takes no arguments");
    }
    handle bound = args[0];
    return fetch(module, PyTuple_GET_ITEM(bound.ptr(), 0), PyTuple_GET_ITEM(bound.ptr(), 1));
  });
}

// A new `_fetch` for one download, bound to the command object and that
// download's keyword mapping.
object make_fetch(handle module, handle self, handle kwargs) {
  // The pair is the bound argument, so the method itself shows no parameters.
  static const core::function_spec spec = {
      "_fetch", "CmdOpPricebar._yf_history.<locals>._fetch", nullptr, fetch_entry, false, "(pair, /)"};
  object fn = core::make_function(module, spec);
  object bound = core::require(PyTuple_Pack(2, self.ptr(), kwargs.ptr()));
  return core::require(PyMethod_New(fn.ptr(), bound.ptr()));
}

core::task yf_history_body(core::frame f) {
  handle module = f.module();
  object fetcher = make_fetch(module, f.arg(0), f.arg(1));
  object asyncio = core::global(module, PB_TEXT("asyncio"));
  object pending = core::call_method(asyncio, PB_TEXT("to_thread"), fetcher);
  co_return co_await core::await_(std::move(pending));
}

// The keyword arguments of one call, in the caller's order, as a new dict.
// A keyword named "self" is the command object when none came by position,
// as for `def _yf_history(self, **kwargs)`; `self` receives it.
object gather_keywords(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, handle& self) {
  object kwargs = core::require(PyDict_New());
  if (kwnames == nullptr) return kwargs;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_CompareWithASCIIString(name, "self") == 0) {
      if (self) core::raise(PyExc_TypeError, "_yf_history() got multiple values for argument 'self'");
      self = args[nargs + i];
      continue;
    }
    core::require(PyDict_SetItem(kwargs.ptr(), name, args[nargs + i]));
  }
  return kwargs;
}

object column(handle df, PyObject* name) { return core::require(PyObject_GetItem(df.ptr(), name)); }

void set_column(handle df, PyObject* name, handle value) {
  core::require(PyObject_SetItem(df.ptr(), name, value.ptr()));
}

// The index's column after reset_index(), named as text.
object first_label(handle df) {
  object columns = core::getattr(df, PB_TEXT("columns"));
  object zero = core::require(PyLong_FromLong(0));
  object label = core::require(PyObject_GetItem(columns.ptr(), zero.ptr()));
  if (PyUnicode_Check(label.ptr())) return label;
  return core::require(PyObject_Str(label.ptr()));
}

object renamed(handle df) {
  object mapping = core::require(PyDict_New());
  object label = first_label(df);
  const std::pair<PyObject*, PyObject*> rows[] = {
      {label.ptr(), PB_TEXT("date")},
      {PB_TEXT("Open"), PB_TEXT("open")},
      {PB_TEXT("High"), PB_TEXT("high")},
      {PB_TEXT("Low"), PB_TEXT("low")},
      {PB_TEXT("Close"), PB_TEXT("close")},
      {PB_TEXT("Volume"), PB_TEXT("volume")},
  };
  for (const auto& [from, to] : rows) core::require(PyDict_SetItem(mapping.ptr(), from, to));
  return core::call_kw(core::getattr(df, PB_TEXT("rename")), {}, {{PB_TEXT("columns"), mapping}});
}

object without_event_columns(object df) {
  handle pair = event_columns();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pair.ptr()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(pair.ptr(), i);
    object columns = core::getattr(df, PB_TEXT("columns"));
    if (core::require(PySequence_Contains(columns.ptr(), name)) == 0) continue;
    object names = core::require(PyList_New(1));
    PyList_SET_ITEM(names.ptr(), 0, Py_NewRef(name));
    df = core::call_kw(core::getattr(df, PB_TEXT("drop")), {}, {{PB_TEXT("columns"), names}});
  }
  return df;
}

// date = date.dt.tz_localize(None); a column without zone-aware stamps stays.
void drop_zone(handle df) {
  try {
    object dt = core::getattr(column(df, PB_TEXT("date")), PB_TEXT("dt"));
    object naive = core::call_method(dt, PB_TEXT("tz_localize"), Py_None);
    set_column(df, PB_TEXT("date"), naive);
  } catch (core::error& e) {
    if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
  }
}

object normalize(handle hist) {
  // Each step yields a new table, so the caller's table is never written.
  object df = core::call_method(hist, PB_TEXT("reset_index"));
  df = renamed(df);
  df = without_event_columns(std::move(df));
  object close = column(df, PB_TEXT("close"));
  set_column(df, PB_TEXT("average"),
             core::call_method(close, PB_TEXT("astype"), reinterpret_cast<PyObject*>(&PyFloat_Type)));
  object one = core::require(PyLong_FromLong(1));
  set_column(df, PB_TEXT("barCount"), one);
  drop_zone(df);
  return core::call_method(df, PB_TEXT("convert_dtypes"));
}

}  // namespace

PRICEBAR_ENTRY(yf_history) {
  return core::guard_object([&] {
    if (nargs > 1) {
      core::raise_format(PyExc_TypeError, "_yf_history() takes 1 positional argument but %zd were given",
                         nargs);
    }
    handle self = nargs == 1 ? handle(args[0]) : handle();
    object kwargs = gather_keywords(args, nargs, kwnames, self);
    if (!self) core::raise(PyExc_TypeError, "_yf_history() missing 1 required positional argument: 'self'");
    return core::spawn(module, PB_TEXT("_yf_history"), PB_TEXT("CmdOpPricebar._yf_history"),
                       {self, kwargs}, yf_history_body);
  });
}

PRICEBAR_ENTRY(normalize_yfinance_df) {
  (void)module;
  return core::guard_object([&] {
    auto [hist] = core::parse_args<1>("_normalize_yfinance_df", {"hist"}, 1, args, nargs, kwnames);
    return normalize(hist);
  });
}

}  // namespace pricebar
