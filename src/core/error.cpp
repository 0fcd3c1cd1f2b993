/*
 * Carries Python exceptions through C++ frames as a throwable object and back again. Throwing
 * empties the interpreter's error indicator into an error, and restore() or
 * set_error_from_current_exception() fills it again where control returns to Python. The version
 * branches hide that before 3.12 an exception was held as type, value and traceback.
 */
#include "core/error.hpp"

#include <cstdarg>

namespace core {

PyObject* take_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  // The fetched value may still be null or a bare message; normalizing makes it an instance, which
  // can then carry the traceback itself.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

void set_raised(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  // PyErr_Restore steals all three references, and exc supplies only its own.
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

error::error() noexcept : exc_(steal(take_raised())) {
  if (!exc_) {
    PyErr_SetString(PyExc_SystemError, "error raised without a Python exception set");
    exc_ = steal(take_raised());
  }
}

// Releases a copy, since set_raised steals, so exc_ stays filled.
void error::restore() noexcept { set_raised(object(exc_).release()); }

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
    // Rethrows to sort by type, so this must run inside a catch handler; elsewhere it terminates
    // the process.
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
