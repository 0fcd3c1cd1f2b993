// The command's entry and the choice of road.
//
//   def argmap(self): return [DArg("symbol", convert=str.upper), DArg("*rest")]
//   async def run(self) -> dict: ...            # broker road, guarded, then public data
//   async def _run_yfinance(self, rest: list) -> dict: ...
#include "core/args.hpp"
#include "core/log.hpp"
#include "pricebar/command.hpp"
#include "pricebar/query.hpp"

#include <optional>
#include <utility>

namespace pricebar {

namespace {

// Follows Python truth: None, zero and empty containers are false, and an error raised by the
// object's own test is passed on.
bool truthy(handle v) { return core::require(PyObject_IsTrue(v.ptr())) == 1; }

// The declared result type: exactly a dict, or None.
object checked(object result) {
  // A dict subclass is refused as well, because only the exact type passes.
  if (PyDict_CheckExact(result.ptr()) || result.is_none()) return result;
  core::raise_format(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(result.ptr())->tp_name);
}

object error_result(PyObject* message) {
  object d = core::require(PyDict_New());
  core::require(PyDict_SetItem(d.ptr(), PB_TEXT("error"), message));
  return d;
}


// words[0] == "intraday", compared as `==` does (no identity shortcut).
bool is_intraday(handle word) {
  return truthy(core::require(PyObject_RichCompare(word.ptr(), PB_TEXT("intraday"), Py_EQ)));
}

bool is_date(handle module, handle word) {
  return truthy(core::call(core::global(module, PB_TEXT("_is_date")), word));
}

// The first word of whatever `rest` holds; run takes the field as the host set it.
object first_word(handle words) {
  // Goes through general item access, because the field may hold another kind of sequence than a
  // list, on which the list macros would be invalid.
  object zero = core::require(PyLong_FromLong(0));
  return core::require(PyObject_GetItem(words.ptr(), zero.ptr()));
}

// found, contract = answer
std::pair<object, object> unpack_two(handle answer) {
  PyObject* v = answer.ptr();
  // Exact tuples and lists are read in place. Subclasses take the iterator road, since they may
  // define their own iteration. Both roads return owned references, so the pair does not depend on
  // the answer staying alive.
  if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    if (n == 2) {
      PyObject** items = PySequence_Fast_ITEMS(v);
      return {core::borrow(items[0]), core::borrow(items[1])};
    }
    if (n < 2) core::raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    core::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  PyObject* iter = PyObject_GetIter(v);
  if (iter == nullptr) {
    // The message is reworded only when the type has no iteration support at all. A TypeError
    // raised inside an object's own `__iter__` keeps its text.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
        !PySequence_Check(v)) {
      PyErr_Clear();
      core::raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(v)->tp_name);
    }
    core::throw_current();
  }
  object it = core::steal(iter);
  object values[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(it.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) core::throw_current();
      core::raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
    }
    values[i] = core::steal(item);
  }
  // A third pull is the only way to see that an iterator holds more than two values. Null here is
  // the good case, unless an error is set.
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    core::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) core::throw_current();
  return {std::move(values[0]), std::move(values[1])};
}

// An assert statement runs only while the interpreter is not optimising (-O).
bool assertions_enabled() {
  PyObject* flags = PySys_GetObject("flags");  // borrowed
  if (flags == nullptr) core::raise(PyExc_RuntimeError, "lost sys.flags");
  object level = core::getattr(flags, PB_TEXT("optimize"));
  long v = PyLong_AsLong(level.ptr());
  if (v == -1 && PyErr_Occurred()) core::throw_current();
  // Level 0 is a normal start; -O gives 1 and -OO gives 2, and both turn assertions off.
  return v == 0;
}

// The contract the gateway is asked with: a future as its continuous copy.
object contract_to_use(handle module, object contract) {
  object future = core::global(module, PB_TEXT("Future"));
  if (core::require(PyObject_IsInstance(contract.ptr(), future.ptr())) == 0) return contract;
  object copy = core::call_method(core::global(module, PB_TEXT("copy")), PB_TEXT("copy"), contract);
  core::require(PyObject_SetAttr(copy.ptr(), PB_TEXT("secType"), PB_TEXT("CONTFUT")));
  return copy;
}

// result.get("error"), None for a result that is None.
object error_of(handle result) {
  if (result.is_none()) return core::none();
  // Only feeds the log line about the fallback; a result that is neither None nor a dict is asked
  // through its own `get`.
  if (PyDict_Check(result.ptr())) {
    PyObject* v = PyDict_GetItemWithError(result.ptr(), PB_TEXT("error"));
    if (v != nullptr) return core::borrow(v);
    if (PyErr_Occurred()) core::throw_current();
    return core::none();
  }
  return core::call_method(result, PB_TEXT("get"), PB_TEXT("error"));
}

// Calls the method through the object, so an override in a subclass is used.
core::awaiter run_yfinance_of(handle self, handle rest) {
  return core::await_(core::call_method(self, PB_TEXT("_run_yfinance"), rest));
}

// Picks the road for one command. An empty symbol ends with an error dict, and a missing
// connection goes straight to public data. Otherwise the broker is tried, and an unknown symbol,
// an unusable result or an ordinary exception leads to public data. The frame is a by-value
// parameter and so lives in the coroutine's own storage across each await.
core::task run_body(core::frame f) {
  handle self = f.arg(0);
  handle module = f.module();

  object symbol = symbol_of(self);
  if (!truthy(symbol)) {
    core::log(module, PB_TEXT("error"), "No symbol provided");
    co_return error_result(PB_TEXT("No symbol provided"));
  }
  object field = core::getattr(self, PB_TEXT("rest"));
  // None or an empty value becomes a fresh list, because `_run_yfinance` refuses anything that is
  // not a list.
  object rest = truthy(field) ? field : core::require(PyList_New(0));

  // Stands outside the try block, so an error while reading the state reaches the caller and does
  // not start the fallback.
  if (!truthy(core::getattr(core::getattr(self, PB_TEXT("state")), PB_TEXT("connected")))) {
    core::log(module, PB_TEXT("info"), "[{}] No gateway, using yfinance fallback", symbol);
    co_return checked(co_await run_yfinance_of(self, rest));
  }

  try {
    // One read after another, as the call expression reads them: receiver,
    // method, then the argument.
    object state = core::getattr(self, PB_TEXT("state"));
    object repopulate = core::getattr(state, PB_TEXT("positionalQuoteRepopulate"));
    object lookup = core::call(repopulate, symbol_of(self));
    object answer = co_await core::await_(std::move(lookup));
    auto [found, contract] = unpack_two(answer);
    if (!truthy(found)) {
      core::log(module, PB_TEXT("error"), "Symbol not found: {}", symbol_of(self));
      co_return checked(co_await run_yfinance_of(self, rest));
    }
    // From here on the command carries the resolved symbol. A broker failure after this line does
    // not undo it, so the fallback and its log lines use the new name.
    core::require(PyObject_SetAttr(self.ptr(), PB_TEXT("symbol"), found.ptr()));
    // The AssertionError belongs to the Exception family, so a missing contract ends in the
    // fallback. With assertions off, the empty contract goes on to the next step.
    if (assertions_enabled() && !truthy(contract)) {
      PyErr_SetNone(PyExc_AssertionError);
      core::throw_current();
    }
    object use = contract_to_use(module, contract);

    object result;
    // The order decides the query: ["intraday"] goes to `_intraday`, ["yesterday", "week"] to
    // `_history`, and ["5m", "50"] or an empty list to `_pricebar`. The emptiness test comes first
    // because first_word would raise on an empty list.
    if (truthy(rest) && is_intraday(first_word(rest))) {
      result = co_await core::await_(core::call_method(self, PB_TEXT("_intraday"), use));
    } else if (truthy(rest) && is_date(module, first_word(rest))) {
      result = co_await core::await_(core::call_method(self, PB_TEXT("_history"), use, rest));
    } else {
      result = co_await core::await_(core::call_method(self, PB_TEXT("_pricebar"), use, rest));
    }
    // Success needs a non-empty result without an "error" key. None and an empty dict fall back
    // too, and so does a dict whose "error" value is None, as only the key is tested. The source
    // mark is set only on success.
    if (truthy(result) && core::require(PySequence_Contains(result.ptr(), PB_TEXT("error"))) == 0) {
      core::require(PyObject_SetItem(result.ptr(), PB_TEXT("source"), PB_TEXT("ibkr")));
      co_return checked(std::move(result));
    }
    core::log(module, PB_TEXT("warning"), "[{}] IBKR returned error ({}), falling back to yfinance",
              symbol_of(self), error_of(result));
  } catch (core::error& e) {
    // Only the Exception family falls back: cancellation, interrupts and exits go on.
    if (!e.matches(PyExc_Exception)) throw;
    core::log(module, PB_TEXT("warning"), "[{}] IBKR failed ({}), falling back to yfinance",
              symbol_of(self), e.value());
  }
  // Shared by the failed result and the caught exception. It stands after the try block because
  // C++ does not allow co_await inside a catch handler.
  co_return checked(co_await run_yfinance_of(self, rest));
}

// Chooses among the three public-data methods by the same first-word rules as the broker road. It
// catches nothing, so an exception here goes to whoever awaits it.
core::task run_yfinance_body(core::frame f) {
  handle self = f.arg(0);
  handle rest = f.arg(1);
  handle module = f.module();

  core::log(module, PB_TEXT("info"), "[{}] yfinance fallback: rest={}", symbol_of(self), rest);
  object result;
  // The size macro needs a real list, which the `_run_yfinance` entry has checked. The size is
  // read again for the date test, because comparing the word may run Python code.
  if (PyList_GET_SIZE(rest.ptr()) > 0 && is_intraday(first_word(rest))) {
    result = co_await core::await_(core::call_method(self, PB_TEXT("_intraday_yfinance")));
  } else if (PyList_GET_SIZE(rest.ptr()) > 0 && is_date(module, first_word(rest))) {
    result = co_await core::await_(core::call_method(self, PB_TEXT("_history_yfinance"), rest));
  } else {
    result = co_await core::await_(core::call_method(self, PB_TEXT("_pricebar_yfinance"), rest));
  }
  co_return checked(std::move(result));
}

}  // namespace

PRICEBAR_ENTRY(argmap) {
  return core::guard_object([&] {
    (void)core::parse_args<1>("argmap", {"self"}, 1, args, nargs, kwnames);
    // The unbound `str.upper` from the type itself, so calling it with the typed word returns that
    // word in upper case.
    object upper = core::require(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "upper"));
    object symbol = core::call_kw(core::global(module, PB_TEXT("DArg")), {PB_TEXT("symbol")},
                                  {{PB_TEXT("convert"), upper}});
    object words = core::call(core::global(module, PB_TEXT("DArg")), PB_TEXT("*rest"));
    // The list is made only once both items exist, and its slots are filled at once. SET_ITEM
    // takes over each reference, hence release().
    object list = core::require(PyList_New(2));
    PyList_SET_ITEM(list.ptr(), 0, symbol.release());
    PyList_SET_ITEM(list.ptr(), 1, words.release());
    return list;
  });
}

PRICEBAR_ENTRY(run) {
  return core::guard_object([&] {
    auto [self] = core::parse_args<1>("run", {"self"}, 1, args, nargs, kwnames);
    return core::spawn(module, PB_TEXT("run"), PB_TEXT("CmdOpPricebar.run"), {self}, run_body);
  });
}

PRICEBAR_ENTRY(run_yfinance) {
  return core::guard_object([&] {
    auto [self, rest] = core::parse_args<2>("_run_yfinance", {"self", "rest"}, 2, args, nargs, kwnames);
    // Checked before the coroutine is made, so a wrong type raises at the call and not at the
    // first await. The body's list macros rely on it.
    core::expect_list(rest, "_run_yfinance", "rest");
    return core::spawn(module, PB_TEXT("_run_yfinance"), PB_TEXT("CmdOpPricebar._run_yfinance"),
                       {self, rest}, run_yfinance_body);
  });
}

}  // namespace pricebar
