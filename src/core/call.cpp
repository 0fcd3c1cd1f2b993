/*
 * Builds one flat argument array for a vectorcall: positional values, then keyword values, with
 * the keyword names in a tuple in matching order.
 */
#include "core/call.hpp"

#include <vector>

namespace core {

object call_kw(handle fn, std::initializer_list<handle> positional,
               std::initializer_list<kw> keywords) {
  std::vector<PyObject*> argv;
  argv.reserve(1 + positional.size() + keywords.size());
  // A spare slot before the arguments, which PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee
  // overwrite temporarily, say to prepend self.
  argv.push_back(nullptr);
  for (handle h : positional) argv.push_back(h.ptr());
  object names = require(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
  Py_ssize_t i = 0;
  for (const kw& k : keywords) {
    argv.push_back(k.value.ptr());
    PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(k.name));
  }
  return require(PyObject_Vectorcall(fn.ptr(), argv.data() + 1,
                                     positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     keywords.size() ? names.ptr() : nullptr));
}

}  // namespace core
