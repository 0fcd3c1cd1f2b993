#include "core/error.hpp"

#include <cstdarg>

namespace core {

namespace {

object fetch_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return object();
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return steal(value);
#endif
}

}  // namespace

error::error() noexcept : exc_(fetch_raised()) {
  if (!exc_) {
    PyErr_SetString(PyExc_SystemError, "error raised without a Python exception set");
    exc_ = fetch_raised();
  }
}

void error::restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(object(exc_).release());
#else
  handle v = exc_;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()));
  Py_INCREF(type);
  Py_INCREF(v.ptr());
  PyErr_Restore(type, v.ptr(), PyException_GetTraceback(v.ptr()));
#endif
}

bool error::matches(handle type) const noexcept {
  return PyErr_GivenExceptionMatches(exc_.ptr(), type.ptr()) != 0;
}

void throw_current() {
  throw error();
}

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw error();
}

void raise_format(PyObject* type, const char* format, ...) {
  va_list vargs;
  va_start(vargs, format);
  PyErr_FormatV(type, format, vargs);
  va_end(vargs);
  throw error();
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "unexpected C++ exception: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
  }
}

}  // namespace core
