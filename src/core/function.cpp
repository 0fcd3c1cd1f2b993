/*
 * Implements a Python callable type whose instances forward vectorcalls to a C++ function pointer,
 * with the owning module as first argument. make_function creates the shared heap type on first
 * use, fills an instance from a spec and, for coroutines, adds the markers. Binding, attribute
 * access and garbage collection then go through the type's slots, while the signature is built
 * only when it is read.
 */
#include "core/function.hpp"

#include "core/signature.hpp"
#include "core/text.hpp"

#include <structmember.h>

namespace core {

namespace {

// The object fields are owned references. PyType_GenericAlloc zeroes them, so an instance dropped
// halfway through make_function holds nulls, which the clear and dealloc code accepts. dict stays
// null until the first attribute is stored.
struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  function_impl impl;
  PyObject* module;
  PyObject* name;
  PyObject* qualname;
  PyObject* doc;
  PyObject* text_signature;  // str, or None
  PyObject* dict;
};

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  Function* f = as_function(self);
  // PyVectorcall_NARGS strips the flag bit that callers may set in nargsf. Keyword values follow
  // the positional ones in args, with their names in kwnames, so impl must parse both.
  return f->impl(f->module, args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Reading the function through its class gives no instance, so the function itself comes back,
  // as with a def.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Function* f = as_function(self);
  // An instance of a heap type owns a reference to that type, so the collector has to be told of
  // it. The text fields are left out because strings and None cannot form cycles.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->module);
  Py_VISIT(f->dict);
  return 0;
}

int function_clear(PyObject* self) {
  Function* f = as_function(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->dict);
  return 0;
}

// Untracking comes first, so the collector cannot visit a half-cleared object. The type is
// released last: tp_free is read from it, and this instance may hold a reference that keeps it
// alive.
void function_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Function* f = as_function(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->text_signature);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U>", as_function(self)->qualname);
}

// The two offset entries are not attributes but instructions to PyType_FromSpec. They tell it
// where the instance dict and the vectorcall pointer lie; without them neither attribute storage
// nor vectorcall would work.
PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), READONLY, nullptr},
    {"__text_signature__", T_OBJECT, offsetof(Function, text_signature), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Made anew at each read, as inspect makes a def's, so that annotations set
// later are part of it. inspect and help() take it before anything else.
PyObject* function_get_signature(PyObject* self, void*) {
  return guard_object([&] {
    Function* f = as_function(self);
    if (f->text_signature == Py_None) return none();
    object annotations;
    if (f->dict != nullptr) {
      // The lookup returns a borrowed reference, and null both for a missing key and for a
      // failure, so PyErr_Occurred tells them apart. A missing key leaves annotations empty.
      PyObject* a = PyDict_GetItemWithError(f->dict, PB_TEXT("__annotations__"));
      if (a == nullptr && PyErr_Occurred()) throw_current();
      annotations = borrow(a);
    }
    // The UTF-8 buffer belongs to the text_signature string, which outlives the call below that
    // reads from it.
    const char* text = PyUnicode_AsUTF8(f->text_signature);
    if (text == nullptr) throw_current();
    return signature_from_text(text, annotations);
  });
}

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call obj.m(x) by passing obj as first argument without
// building a bound method. That holds only while function_descr_get binds in the same way.
PyType_Spec function_type_spec = {
    "pricebar_core.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// One type per process: the modules declare that they do not support
// several interpreters, so a process-wide type is safe, and it is never freed.
PyTypeObject* function_type() {
  // If creation fails, require throws before the assignment, so type stays null and the next call
  // tries again.
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    type = reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&function_type_spec)).release());
  }
  return type;
}

void mark_coroutine_function(handle func) {
  // asyncio.iscoroutinefunction looks for asyncio's marker; inspect (3.12+)
  // for the one that markcoroutinefunction sets.
  object coroutines = require(PyImport_ImportModule("asyncio.coroutines"));
  // Either marker may be absent, depending on the Python version. A failed lookup is therefore
  // cleared and skipped, while failing to set a marker that exists is an error.
  PyObject* marker = PyObject_GetAttrString(coroutines.ptr(), "_is_coroutine");
  if (marker != nullptr) {
    object m = steal(marker);
    require(PyObject_SetAttrString(func.ptr(), "_is_coroutine", m.ptr()));
  } else {
    PyErr_Clear();
  }
  object inspect = require(PyImport_ImportModule("inspect"));
  PyObject* mark = PyObject_GetAttrString(inspect.ptr(), "markcoroutinefunction");
  if (mark == nullptr) {
    PyErr_Clear();
    return;
  }
  object markfn = steal(mark);
  require(PyObject_CallOneArg(markfn.ptr(), func.ptr()));
}

}  // namespace

object make_function(handle module, const function_spec& spec) {
  PyTypeObject* tp = function_type();
  // From here self owns the instance, so a throw in any later step frees it along with the fields
  // already set.
  object self = require(PyType_GenericAlloc(tp, 0));
  Function* f = as_function(self.ptr());
  f->vectorcall = function_vectorcall;
  f->impl = spec.impl;
  f->module = Py_NewRef(module.ptr());
  f->name = require(PyUnicode_InternFromString(spec.name)).release();
  f->qualname = require(PyUnicode_FromString(spec.qualname ? spec.qualname : spec.name)).release();
  f->doc = spec.doc ? require(PyUnicode_FromString(spec.doc)).release() : Py_NewRef(Py_None);
  f->text_signature =
      spec.signature ? require(PyUnicode_FromString(spec.signature)).release() : Py_NewRef(Py_None);
  object modname = require(PyObject_GetAttrString(module.ptr(), "__name__"));
  // Goes through ordinary attribute setting, so the name lands in the instance dict, creating it.
  // It comes after the fields are filled and before the coroutine markers, which are set on a
  // complete function.
  require(PyObject_SetAttrString(self.ptr(), "__module__", modname.ptr()));
  if (spec.coroutine) mark_coroutine_function(self);
  return self;
}

// The staticmethod wrapper keeps its own reference to the function and stops it from binding to an
// instance.
object make_static(handle module, const function_spec& spec) {
  object f = make_function(module, spec);
  return require(PyStaticMethod_New(f.ptr()));
}

}  // namespace core
