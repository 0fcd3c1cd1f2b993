// C++20 coroutines as Python coroutines.
//
//   core::task body(core::frame f) {                 # async def body(*args):
//     object r = co_await core::await_(awaitable);  #     r = await awaitable
//     co_return r;                                   #     return r
//   }
//   return core::spawn(module, name, qualname, {a, b}, body).release();
//
// spawn() makes a Python coroutine object (send, throw, close, __await__,
// am_send) that owns the C++ frame. The arguments live in the coroutine
// object, where the garbage collector sees them; the body reads them through
// f.arg(i). co_await await_(x) delegates to x's iterator exactly as `await`
// does: what it yields goes to the event loop untouched, send/throw/close are
// forwarded to it, its return value is the result of the co_await, and an
// exception it raises (a CancelledError included) is thrown as core::error at
// the co_await, so RAII cleanup runs as the exception unwinds the body.
// Each step counts against the interpreter's recursion limit, as a native
// coroutine's does: a chain of coroutines awaiting one another too deeply
// ends in RecursionError, never in a C stack overflow.
#pragma once

#include "core/error.hpp"

#include <coroutine>
#include <exception>
#include <initializer_list>

namespace core {

struct coroutine_object;  // the Python-side object, private to coro.cpp

class frame {
 public:
  explicit frame(coroutine_object* co) noexcept : co_(co) {}
  handle arg(Py_ssize_t i) const noexcept;
  handle module() const noexcept;

 private:
  coroutine_object* co_;
};

class task {
 public:
  struct promise_type {
    coroutine_object* owner = nullptr;
    object result;
    std::exception_ptr failure;

    task get_return_object() noexcept {
      return task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    // Starts suspended: the body runs at the first send(None).
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(object value) noexcept { result = std::move(value); }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
  };

  task(task&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  task(const task&) = delete;
  task& operator=(const task&) = delete;
  task& operator=(task&&) = delete;
  ~task() {
    if (h_) h_.destroy();
  }

  // Gives up ownership of the frame (to the coroutine object).
  std::coroutine_handle<promise_type> release() noexcept {
    auto h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  explicit task(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// co_await await_(x): await a Python awaitable from a body.
class awaiter {
 public:
  explicit awaiter(object awaitable) noexcept : awaitable_(std::move(awaitable)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<task::promise_type> h);
  object await_resume();

 private:
  object awaitable_;
  task::promise_type* promise_ = nullptr;
};

inline awaiter await_(object awaitable) noexcept { return awaiter(std::move(awaitable)); }

using coroutine_body = task (*)(frame);

// A new Python coroutine object; `name` and `qualname` are its __name__ and
// __qualname__. Nothing of the body runs until it is first sent a value.
object spawn(handle module, PyObject* name, PyObject* qualname, std::initializer_list<handle> args,
             coroutine_body body);

}  // namespace core
