// A test-only module that exposes bodies written with the coroutine bridge,
// so its behaviour can be checked against asyncio on its own.
//
//   async def await_all(*awaitables): return [await a for a in awaitables]
//   async def guarded(awaitable, on_error):  # catches Exception only
//   async def returns(value): return value
//   async def raises(exc): raise exc
//   async def cleanup(awaitable, log): ...   # appends "done" to log on unwind
//   async def calls(fn): return await fn()
//   async def recovers(awaitable, kind, handler):
//       try: return await awaitable
//       except kind as e: return await handler(e)
#include "core/args.hpp"
#include "core/call.hpp"
#include "core/coro.hpp"
#include "core/function.hpp"

#include <utility>

namespace {

using core::handle;
using core::object;

// Awaits the arguments strictly one after another, so the results keep the order of the arguments
// and an empty call gives an empty list. The first exception leaves the loop, and the partial list
// is dropped with the frame.
core::task await_all_body(core::frame f) {
  object results = core::require(PyList_New(0));
  handle awaitables = f.arg(0);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(awaitables.ptr()); ++i) {
    object r = co_await core::await_(core::borrow(PyTuple_GET_ITEM(awaitables.ptr(), i)));
    core::require(PyList_Append(results.ptr(), r.ptr()));
  }
  co_return results;
}

// The result of on_error is returned as it is and is not awaited, unlike the handler in
// recovers_body.
core::task guarded_body(core::frame f) {
  try {
    object r = co_await core::await_(core::borrow(f.arg(0)));
    co_return r;
  } catch (core::error& e) {
    // Exceptions outside Exception, such as asyncio.CancelledError, are thrown on, so that
    // cancelling a task is not swallowed here.
    if (!e.matches(PyExc_Exception)) throw;
    co_return core::call(f.arg(1), e.value());
  }
}

core::task returns_body(core::frame f) { co_return core::borrow(f.arg(0)); }

// The co_return is not reached, but its presence makes this function a coroutine. Without it the
// throw would happen in a plain call and would not pass through the task.
core::task raises_body(core::frame f) {
  throw core::error(core::borrow(f.arg(0)));
  co_return core::none();
}

// Holds only a handle, so the list must be kept alive by someone else until the destructor has
// run. Being a destructor, it works on each way out of a scope: return, exception, or a coroutine
// frame destroyed while suspended.
struct appends_on_unwind {
  handle log;
  ~appends_on_unwind() {
    PyObject* saved_type = nullptr;
    (void)saved_type;
    object text = core::steal(PyUnicode_FromString("done"));
    // No text is appended if the str could not be made, and a failed append is not thrown, since
    // an exception leaving a destructor would end the process.
    if (text) (void)PyList_Append(log.ptr(), text.ptr());
  }
};

core::task cleanup_body(core::frame f) {
  // Must be constructed before the first co_await. An await that throws, or is never resumed,
  // would otherwise leave the log without its entry.
  appends_on_unwind guard{f.arg(1)};
  object r = co_await core::await_(core::borrow(f.arg(0)));
  object second = co_await core::await_(core::borrow(f.arg(0)));
  co_return r;
}

// The function is called inside the body, so an exception from the call itself comes out through
// the task just as one from the await does.
core::task calls_body(core::frame f) { co_return co_await core::await_(core::call(f.arg(0))); }

// C++ does not allow co_await inside a catch block. The handler is therefore called there, but the
// awaitable it returns is kept in next and awaited after the block has ended. That second await is
// outside the try, so an exception from it is not given to the handler again.
core::task recovers_body(core::frame f) {
  object next;
  try {
    co_return co_await core::await_(core::borrow(f.arg(0)));
  } catch (core::error& e) {
    if (!e.matches(f.arg(1))) throw;
    next = core::call(f.arg(2), e.value());  // no co_await inside a handler
  }
  co_return co_await core::await_(std::move(next));
}

// Packs the positional arguments into one tuple, which the body sees as f.arg(0).
template <core::coroutine_body Body>
PyObject* spawn_with_tuple(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           const char* name) {
  return core::guard_object([&] {
    object tuple = core::require(PyTuple_New(nargs));
    // PyTuple_SET_ITEM takes over the reference it is given, while args are only borrowed from the
    // caller, hence the new reference for each item.
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.ptr(), i, Py_NewRef(args[i]));
    object n = core::require(PyUnicode_FromString(name));
    return core::spawn(module, n.ptr(), n.ptr(), {tuple}, Body);
  });
}

// N is deduced from the array of names, so adding a name also changes how many arguments are
// parsed and passed on. The index sequence expands to a[0], a[1] and so on, which keeps f.arg(i)
// in the body in step with names[i].
template <core::coroutine_body Body, std::size_t N>
PyObject* spawn_with_args(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, const char* name, const char* const (&names)[N]) {
  return core::guard_object([&] {
    auto a = core::parse_args<N>(name, names, N, args, nargs, kwnames);
    object n = core::require(PyUnicode_FromString(name));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return core::spawn(module, n.ptr(), n.ptr(), {a[I]...}, Body);
    }(std::make_index_sequence<N>{});
  });
}

const char* const one[] = {"value"};
const char* const fn[] = {"fn"};
// Shared by guarded and cleanup, so the second argument has the name "other" in both, whether it
// is the error callback or the log.
const char* const two[] = {"awaitable", "other"};
const char* const three[] = {"awaitable", "kind", "handler"};

PyObject* await_all(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject*) {
  return spawn_with_tuple<await_all_body>(m, a, n, "await_all");
}
PyObject* guarded(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return spawn_with_args<guarded_body>(m, a, n, k, "guarded", two);
}
PyObject* returns(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return spawn_with_args<returns_body>(m, a, n, k, "returns", one);
}
PyObject* raises(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return spawn_with_args<raises_body>(m, a, n, k, "raises", one);
}
PyObject* cleanup(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return spawn_with_args<cleanup_body>(m, a, n, k, "cleanup", two);
}
PyObject* calls(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return spawn_with_args<calls_body>(m, a, n, k, "calls", fn);
}
PyObject* recovers(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return spawn_with_args<recovers_body>(m, a, n, k, "recovers", three);
}

// Makes each function and binds it under the name in its row, so a new probe needs a body, a
// wrapper and a row here. The module takes its own reference to each function. An exception
// becomes -1, and the import fails.
int exec_probe(PyObject* module) {
  return core::guard(
      [&] {
        const core::function_spec specs[] = {
            {"await_all", nullptr, nullptr, await_all, true},
            {"guarded", nullptr, nullptr, guarded, true},
            {"returns", nullptr, nullptr, returns, true},
            {"raises", nullptr, nullptr, raises, true},
            {"cleanup", nullptr, nullptr, cleanup, true},
            {"calls", nullptr, nullptr, calls, true},
            {"recovers", nullptr, nullptr, recovers, true},
        };
        for (const auto& s : specs) {
          object f = core::make_function(module, s);
          core::require(PyModule_AddObjectRef(module, s.name, f.ptr()));
        }
        return 0;
      },
      -1);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_probe)},
    {0, nullptr},
};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "coro_probe", nullptr, 0, nullptr, slots,
                   nullptr, nullptr, nullptr};

}  // namespace

// Hands over the definition only; exec_probe fills the module in a later step of the import.
PyMODINIT_FUNC PyInit_coro_probe() { return PyModuleDef_Init(&def); }
