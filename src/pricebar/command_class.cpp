// The command class, made as a class statement would make it:
//
//   @command(names=["pricebar"])
//   @dataclass
//   class CmdOpPricebar(CmdOp):
//       """Fetch candlestick / OHLCV data via IBKR. ..."""
//       symbol: "str" = field(init=False)
//       rest: "list[str]" = field(init=False)
//       requires_gateway = False
//       def argmap(self): ...
//       async def run(self) -> "dict": ...
//       ...
#include "core/function.hpp"
#include "pricebar/command.hpp"

#include <initializer_list>
#include <utility>

namespace pricebar {

namespace {

// Becomes __doc__ unchanged, so the indentation and the last line of blanks match a docstring
// written inside a class body.
constexpr const char* help_text =
    "Fetch candlestick / OHLCV data via IBKR.\n"
    "\n"
    "    Modes:\n"
    "      pricebar <symbol> [period] [count] [adj]           # Latest N candles\n"
    "      pricebar <symbol> <start> [end] [period] [adj]     # History by date range\n"
    "      pricebar <symbol> intraday                          # Today's per-minute curve\n"
    "\n"
    "    Periods: 1m, 5m, 15m, 30m, 1h, day, week, month, year\n"
    "    Aliases: minute, hour, d, w, m, y, 1d, 1mo\n"
    "    Count:  number of bars (per-period default: 1m=120, 5m=78, day=250, etc.)\n"
    "    Adj:    adj (or forward) for split+dividend adjusted price (ADJUSTED_LAST)\n"
    "            omitted = TRADES (split-adjusted only)\n"
    "    Start / End: YYYY-MM-DD (end defaults to today)\n"
    "\n"
    "    Examples:\n"
    "      pricebar AAPL day 100\n"
    "      pricebar AAPL 5m 200 adj\n"
    "      pricebar AAPL 2025-01-01 day\n"
    "      pricebar AAPL 2025-01-01 2025-06-01 day\n"
    "      pricebar AAPL intraday\n"
    "    ";

using annotation = std::pair<const char*, const char*>;

// An initializer_list only refers to its array. Brace-initialising the struct ties that array's
// life to it, so a copy that outlives the original would refer to dead rows.
struct method {
  core::function_spec spec;
  std::initializer_list<annotation> annotations;
};

object text(const char* s) { return core::require(PyUnicode_FromString(s)); }

// PyDict_SetItem takes its own references, so the temporary key and value texts may die at the end
// of each statement. No rows give an empty dict.
object annotations_of(std::initializer_list<annotation> rows) {
  object d = core::require(PyDict_New());
  for (const auto& [key, value] : rows) core::require(PyDict_SetItem(d.ptr(), text(key).ptr(), text(value).ptr()));
  return d;
}

// Goes through the general item protocol and not PyDict_SetItem, because a metaclass's __prepare__
// may return a mapping that is not a plain dict.
void set_item(handle ns, const char* key, handle value) {
  core::require(PyObject_SetItem(ns.ptr(), text(key).ptr(), value.ptr()));
}

// A field without default that the generated __init__ leaves alone.
object uninitialised_field(handle module) {
  // Makes a new object at each call. Two attributes must not share one, since dataclass writes the
  // attribute's name and type into it.
  return core::call_kw(core::global(module, PB_TEXT("field")), {}, {{PB_TEXT("init"), Py_False}});
}

// metaclass.__prepare__(name, bases), or a plain dict for a metaclass without one.
object prepare_namespace(handle meta, handle name, handle bases) {
  PyObject* prepare = PyObject_GetAttrString(meta.ptr(), "__prepare__");
  if (prepare == nullptr) {
    // Only a missing __prepare__ leads to the plain dict; another error raised by the lookup goes
    // on. The AttributeError is cleared so that it does not stay pending behind a successful
    // return.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) core::throw_current();
    PyErr_Clear();
    return core::require(PyDict_New());
  }
  object p = core::steal(prepare);
  return core::call(p, name, bases);
}

}  // namespace

// Follows the order of a class statement: decorators, base and metaclass, namespace, class, then
// decoration. The globals command, dataclass, field, CmdOp and __name__ must exist in the module
// by now, as each is looked up here.
void bind_command_class(handle module) {
  // The decorators are evaluated before the class body, top one first.
  object names = core::require(Py_BuildValue("[s]", "pricebar"));
  object register_command =
      core::call_kw(core::global(module, PB_TEXT("command")), {}, {{PB_TEXT("names"), names}});
  object dataclass = core::global(module, PB_TEXT("dataclass"));

  object base = core::global(module, PB_TEXT("CmdOp"));
  object bases = core::require(PyTuple_Pack(1, base.ptr()));
  // With a single base, its type is the metaclass, and no choice between several is needed.
  object meta = core::borrow(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
  object name = text("CmdOpPricebar");
  object ns = prepare_namespace(meta, name, bases);

  // Set by hand because type would otherwise take the module name from the running Python frame,
  // which need not be this module. dataclass also uses the name to find the class's module.
  set_item(ns, "__module__", core::global(module, PB_TEXT("__name__")));
  set_item(ns, "__qualname__", name);
  set_item(ns, "__doc__", text(help_text));
  // dataclass takes its fields from this dict, in this order. requires_gateway is left out and so
  // stays a plain class attribute, while symbol and rest need their rows because a field() value
  // without an annotation is refused.
  set_item(ns, "__annotations__", annotations_of({{"symbol", "str"}, {"rest", "list[str]"}}));
  set_item(ns, "requires_gateway", Py_False);
  set_item(ns, "symbol", uninitialised_field(module));
  set_item(ns, "rest", uninitialised_field(module));

  // The signature text only describes a method; the entry point parses its own arguments. A
  // changed parameter of _history, for example, must be changed here and in the names array of its
  // entry point.
  const method methods[] = {
      {{"argmap", "CmdOpPricebar.argmap", nullptr, argmap, false, "(self)"}, {}},
      {{"run", "CmdOpPricebar.run", nullptr, run, true, "(self)"}, {{"return", "dict"}}},
      {{"_pricebar", "CmdOpPricebar._pricebar", nullptr, pricebar_latest, true, "(self, contract, rest)"},
       {{"contract", "Contract"}, {"rest", "list[str]"}, {"return", "dict"}}},
      {{"_history", "CmdOpPricebar._history", nullptr, history, true, "(self, contract, rest)"},
       {{"contract", "Contract"}, {"rest", "list[str]"}, {"return", "dict"}}},
      {{"_intraday", "CmdOpPricebar._intraday", nullptr, intraday, true, "(self, contract)"},
       {{"contract", "Contract"}, {"return", "dict"}}},
      {{"_yf_history", "CmdOpPricebar._yf_history", nullptr, yf_history, true, "(self, **kwargs)"}, {}},
      {{"_run_yfinance", "CmdOpPricebar._run_yfinance",
        "Dispatch pricebar query to yfinance based on arg pattern.", run_yfinance, true, "(self, rest)"},
       {{"rest", "list[str]"}, {"return", "dict"}}},
      {{"_pricebar_yfinance", "CmdOpPricebar._pricebar_yfinance",
        "Candlestick data via yfinance (latest N bars).", pricebar_yfinance, true, "(self, rest)"},
       {}},
      {{"_history_yfinance", "CmdOpPricebar._history_yfinance",
        "Historical data via yfinance (date range).", history_yfinance, true, "(self, rest)"},
       {}},
      {{"_intraday_yfinance", "CmdOpPricebar._intraday_yfinance", nullptr, intraday_yfinance, true,
        "(self)"},
       {{"return", "dict"}}},
  };
  for (const method& m : methods) {
    object f = core::make_function(module, m.spec);
    // Functions without rows, such as argmap, are left as make_function built them.
    if (m.annotations.size() != 0) {
      core::require(PyObject_SetAttrString(f.ptr(), "__annotations__", annotations_of(m.annotations).ptr()));
    }
    set_item(ns, m.spec.name, f);
  }

  // Decorators apply from the bottom up, so the registration receives the class with its generated
  // __init__. Each result replaces cls, since a decorator may return another object. The global is
  // set last, so a failure in an earlier step does not publish a half-made class.
  object cls = core::call(meta, name, bases, ns);
  cls = core::call(dataclass, cls);
  cls = core::call(register_command, cls);
  core::set_global(module, PB_TEXT("CmdOpPricebar"), cls);
}

}  // namespace pricebar
