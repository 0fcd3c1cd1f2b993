// Python errors across C++ frames.
//
// error       -- captures the pending Python exception when constructed and
//                puts it back, exactly once, with restore() at the boundary
// require(x)  -- turns the C API's failure signals (NULL, -1) into a throw
// guard(f)    -- runs f at an extern "C" entry point; no C++ exception leaves it
#pragma once

#include "core/ref.hpp"

#include <exception>
#include <new>
#include <type_traits>

namespace core {

class error : public std::exception {
 public:
  // Takes the exception that is currently set (there must be one).
  error() noexcept;
  // Wraps an exception instance already in hand.
  explicit error(object exc) noexcept : exc_(std::move(exc)) {}

  error(const error&) noexcept = default;
  error(error&&) noexcept = default;
  error& operator=(const error&) noexcept = default;
  error& operator=(error&&) noexcept = default;

  const char* what() const noexcept override { return "Python exception"; }

  // Sets this exception as the interpreter's current one.
  void restore() noexcept;
  // True when the exception is an instance of `type` (a class or tuple).
  bool matches(handle type) const noexcept;
  handle value() const noexcept { return exc_; }

 private:
  object exc_;
};

// The exception currently set, taken out of the interpreter (a new reference,
// or nullptr when none is set), and the reverse: set `exc` (stolen) as current.
PyObject* take_raised() noexcept;
void set_raised(PyObject* exc) noexcept;

// Raise `type` with `message` and throw it as an error.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);
// The error currently set, thrown.
[[noreturn]] void throw_current();

inline object require(PyObject* p) {
  if (p == nullptr) throw_current();
  return steal(p);
}
inline int require(int status) {
  if (status < 0) throw_current();
  return status;
}

// Sets the Python error that corresponds to the C++ exception in flight.
void set_error_from_current_exception() noexcept;

template <class F>
auto guard(F&& f, decltype(f()) failed) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    set_error_from_current_exception();
    return failed;
  }
}

// For entry points that return a new reference (NULL on error).
template <class F>
PyObject* guard_object(F&& f) noexcept {
  try {
    return f().release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace core
