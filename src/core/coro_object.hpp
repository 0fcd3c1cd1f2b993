// What the two halves of the coroutine bridge share: the Python-side object
// (coro.cpp: its types, collection and creation) and the steps it takes
// (coro_step.cpp: send, throw and close, delegated to what it awaits).
// Private to those two files.
#pragma once

#include "core/coro.hpp"

namespace core {

// A coroutine is CREATED (frame parked at its start), SUSPENDED (delegating
// to `inner`, the iterator of the awaitable it is awaiting), RUNNING, or
// FINISHED (frame destroyed). The C++ frame only ever runs inside a step;
// what it should see when it resumes is left in `sent` (the value of the
// co_await) or `thrown` (the exception to raise there).
enum class coro_state { created, suspended, running, finished };

struct coroutine_object {
  PyObject_HEAD
  std::coroutine_handle<task::promise_type> frame;
  coro_state state;
  PyObject* module;
  PyObject* args;      // tuple of the body's arguments
  PyObject* name;
  PyObject* qualname;
  PyObject* inner;     // the iterator being delegated to, while suspended
  PyObject* sent;      // result of the pending co_await
  PyObject* thrown;    // exception to raise at the pending co_await
  PyObject* weakreflist;
};

namespace bridge {

inline coroutine_object* as_coro(PyObject* p) { return reinterpret_cast<coroutine_object*>(p); }

// True for the coroutines spawn() makes.
bool is_bridge(PyObject* p);

// How a step of a coroutine ended, as whoever took it sees it. `refused` is
// an error raised before the step could be taken: the coroutine is left
// suspended as it was, so a coroutine awaiting it keeps it and refuses too.
enum class outcome { yielded, returned, raised, refused };

// A step yields or returns a new reference in *result; raised and refused
// leave the error set. throw_to steals `exc`.
outcome send_to(coroutine_object* co, PyObject* value, PyObject** result);
outcome throw_to(coroutine_object* co, PyObject* exc, PyObject** result);
outcome close_to(coroutine_object* co, PyObject** result);

// Ends the coroutine and destroys its frame without running the body on.
void end_frame(coroutine_object* co);

// The outcome of a step as a Python-level method returns it, and as am_send does.
PyObject* as_method_result(outcome r, PyObject* result);
PySendResult as_send_result(outcome r);

// throw(exc) / throw(type[, value[, traceback]]) -> an exception instance.
PyObject* exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs);

}  // namespace bridge
}  // namespace core
