// Owned and borrowed references to Python objects.
//
//   handle  -- a borrowed PyObject*; never touches the refcount
//   object  -- owns one reference; released on destruction
//
// Ownership is always spelled out at the point where a raw pointer enters:
// steal(p) adopts a new reference (what most C-API calls return), borrow(p)
// takes an extra one. release() is the only way to hand a reference back to C.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace core {

class handle {
 public:
  constexpr handle() noexcept = default;
  constexpr handle(PyObject* p) noexcept : p_(p) {}  // NOLINT: borrowed on purpose

  PyObject* ptr() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool is(handle other) const noexcept { return p_ == other.p_; }
  bool is_none() const noexcept { return p_ == Py_None; }

 protected:
  PyObject* p_ = nullptr;
};

class object : public handle {
 public:
  object() noexcept = default;
  object(const object& o) noexcept : handle(o.p_) { Py_XINCREF(p_); }
  object(object&& o) noexcept : handle(o.p_) { o.p_ = nullptr; }
  ~object() { Py_XDECREF(p_); }

  object& operator=(object o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Hands the reference to the caller; this object becomes empty.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept { Py_CLEAR(p_); }

  static object steal(PyObject* p) noexcept { return object(p); }
  static object borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return object(p);
  }

 private:
  explicit object(PyObject* p) noexcept : handle(p) {}
};

inline object steal(PyObject* p) noexcept { return object::steal(p); }
inline object borrow(handle h) noexcept { return object::borrow(h.ptr()); }
inline object none() noexcept { return object::borrow(Py_None); }
inline object boolean(bool v) noexcept { return object::borrow(v ? Py_True : Py_False); }

}  // namespace core
