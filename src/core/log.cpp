#include "core/log.hpp"

#include <utility>
#include <vector>

namespace core {

namespace {

// The patcher: record["name"], record["function"] = self, where self is the
// pair (module name, method name) it was made with.
PyObject* name_record(PyObject* self, PyObject* record) {
  if (PyObject_SetItem(record, PB_TEXT("name"), PyTuple_GET_ITEM(self, 0)) < 0) return nullptr;
  if (PyObject_SetItem(record, PB_TEXT("function"), PyTuple_GET_ITEM(self, 1)) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef name_record_def = {"name_record", name_record, METH_O, nullptr};

struct patched {
  object module;
  PyObject* method;  // interned, kept by the caller's PB_TEXT
  object base;       // the `logger` it was made from, kept so its address stays its own
  object logger;
};

// Process-wide, like the interned texts: the modules run in one interpreter.
// A few entries: one for each module and logging method. Never destroyed, so
// that no reference is dropped after the interpreter has finalized.
std::vector<patched>& made() {
  static auto* entries = new std::vector<patched>();
  return *entries;
}

patched* find(handle module, PyObject* method) {
  for (patched& p : made()) {
    if (p.module.is(module) && p.method == method) return &p;
  }
  return nullptr;
}

}  // namespace

object named_logger(handle module, PyObject* method) {
  object base = global(module, PB_TEXT("logger"));
  if (patched* p = find(module, method); p != nullptr && p->base.is(base)) return p->logger;
  object name = global(module, PB_TEXT("__name__"));
  object pair = require(PyTuple_Pack(2, name.ptr(), method));
  object patcher = require(PyCFunction_New(&name_record_def, pair.ptr()));
  object logger = call_method(base, PB_TEXT("patch"), patcher);
  // patch() ran Python code: look again, another thread may have made one
  // meanwhile. The replaced references are dropped only once the entry is
  // whole, since dropping one can run Python code that logs.
  object old_base, old_logger;
  if (patched* p = find(module, method); p != nullptr) {
    old_base = std::exchange(p->base, base);
    old_logger = std::exchange(p->logger, logger);
  } else {
    made().push_back({borrow(module), method, base, logger});
  }
  return logger;
}

}  // namespace core
