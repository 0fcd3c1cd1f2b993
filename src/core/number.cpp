/*
 * Converts between Python ints, other numbers and text, leaving the arithmetic rules to the
 * interpreter.
 */
#include "core/number.hpp"

namespace core {

object number_to_int(handle value, const char* fname, const char* argname) {
  if (PyLong_CheckExact(value.ptr())) return borrow(value);
  // A str subclass defining __int__ would pass PyNumber_Check, so str is ruled out separately.
  if (!PyNumber_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
    raise_format(PyExc_TypeError, "%s() argument '%s' must be a number, not %s", fname, argname,
                 Py_TYPE(value.ptr())->tp_name);
  }
  // PyNumber_Long raises the conversion's own error for NaN, infinity and complex.
  return require(PyNumber_Long(value.ptr()));
}

object int_to_decimal(handle value) {
  return require(PyObject_Str(value.ptr()));
}

object parse_int_text(handle text) {
  PyObject* r = PyLong_FromUnicodeObject(text.ptr(), 10);
  if (r != nullptr) return steal(r);
  // Only ValueError means "not an int": "abc" gives an empty object, while a MemoryError is
  // thrown.
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_current();
  PyErr_Clear();
  return object();
}

}  // namespace core
