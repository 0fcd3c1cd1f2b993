// The Python side of the coroutine bridge: the coroutine type, its collection
// and spawn(); the steps it takes are in coro_step.cpp.
//
//   class coroutine:                       # what spawn() returns
//       def send(self, value): ...          # also am_send, for asyncio's fast path
//       def throw(self, exc): ...
//       def close(self): ...
//       def __await__(self): return coroutine_wrapper(self)
//       cr_running, cr_suspended, cr_await  # as a native coroutine has them
#include "core/coro_object.hpp"

#include <structmember.h>

namespace core {

namespace {

using namespace bridge;

// Holds a strong reference to the coroutine and no progress of its own, so stepping the wrapper or
// the coroutine moves the same body on.
struct coroutine_wrapper {
  PyObject_HEAD
  PyObject* co;
};

// --- coroutine type ---------------------------------------------------------

PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** result) {
  return as_send_result(send_to(as_coro(self), value, result));
}

// A yielded value is returned as it is; a finished body becomes a StopIteration carrying its
// value, where coro_am_send() hands that value back in *result without making an exception.
PyObject* coro_send(PyObject* self, PyObject* value) {
  PyObject* result = nullptr;
  outcome r = send_to(as_coro(self), value, &result);
  return as_method_result(r, result);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  // Bad arguments are refused here, before throw_to() is reached, so nothing is thrown into the
  // body. The instance is a new reference, which throw_to() takes over.
  PyObject* exc = exception_from_throw_args(args, nargs);
  if (exc == nullptr) return nullptr;
  PyObject* result = nullptr;
  outcome r = throw_to(as_coro(self), exc, &result);
  return as_method_result(r, result);
}

PyObject* coro_close(PyObject* self, PyObject*) {
  PyObject* result = nullptr;
  return close_to(as_coro(self), &result) == outcome::returned ? result : nullptr;
}

PyObject* coro_await(PyObject* self);

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  coroutine_object* co = as_coro(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(co->module);
  Py_VISIT(co->args);
  Py_VISIT(co->inner);
  Py_VISIT(co->sent);
  Py_VISIT(co->thrown);
  return 0;
}

// May run twice, once from the collector and again from coro_dealloc(): end_frame() skips a null
// frame and Py_CLEAR a null field. The names stay until dealloc because coro_repr() formats the
// qualname.
int coro_clear(PyObject* self) {
  coroutine_object* co = as_coro(self);
  end_frame(co);  // the frame reads args: it goes first
  Py_CLEAR(co->inner);
  Py_CLEAR(co->sent);
  Py_CLEAR(co->thrown);
  Py_CLEAR(co->args);
  Py_CLEAR(co->module);
  return 0;
}

// An unfinished coroutine is closed when it is collected, so the body's
// cleanup runs; one that never started warns as Python's do.
void coro_finalize(PyObject* self) {
  coroutine_object* co = as_coro(self);
  // The finalizer can run while another exception is pending. It is set aside so that the warning
  // and the body's cleanup start without it, and put back at the end.
  PyObject* saved = take_raised();
  if (co->state == coro_state::created) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                         co->qualname) < 0) {
      PyErr_WriteUnraisable(self);
    }
  } else if (co->state == coro_state::suspended) {
    PyObject* result = nullptr;
    if (close_to(co, &result) == outcome::returned) {
      Py_DECREF(result);
    } else {
      // Reached when the cleanup raises, when the body yields again, or when the close was
      // refused; after a refusal the frame is left for end_frame() in coro_clear().
      PyErr_WriteUnraisable(self);
    }
  }
  if (saved != nullptr) set_raised(saved);
}

void coro_dealloc(PyObject* self) {
  // Read before tp_free() releases the memory, since the instance's reference to its type is
  // dropped last.
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  coroutine_object* co = as_coro(self);
  if (co->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  coro_clear(self);
  Py_CLEAR(co->name);
  Py_CLEAR(co->qualname);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* coro_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

PyObject* coro_get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_coro(self)->state == coro_state::running);
}

PyObject* coro_get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(as_coro(self)->state == coro_state::suspended);
}

// What it is suspended on; None while it runs, as for a native coroutine.
PyObject* coro_get_await(PyObject* self, void*) {
  coroutine_object* co = as_coro(self);
  return Py_NewRef(co->state == coro_state::suspended ? co->inner : Py_None);
}

// METH_FASTCALL functions take an argument array and a count, not PyCFunction's two objects, so
// throw is cast through a plain function pointer and the flag tells the interpreter how to call
// it.
PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> send a value into the coroutine"},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, "throw(exc) -> raise an exception inside the coroutine"},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside the coroutine"},
    {nullptr, nullptr, 0, nullptr},
};

// The interpreter reads __weaklistoffset__ while building the type, to learn where the weak
// reference list is kept.
PyMemberDef coro_members[] = {
    {"__name__", T_OBJECT, offsetof(coroutine_object, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(coroutine_object, qualname), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(coroutine_object, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no tp_iter or tp_iternext, so the object can be awaited but not looped over;
// coro_await() gives the iterator.
PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_methods, coro_methods},
    {Py_tp_members, coro_members},
    {Py_tp_getset, coro_getset},
    {0, nullptr},
};

// Calling the type from Python is refused, which leaves spawn() to fill in the fields. Without
// Py_TPFLAGS_BASETYPE it cannot be subclassed either, so is_bridge() can compare types exactly.
PyType_Spec coro_spec = {
    "pricebar_core.coroutine",
    sizeof(coroutine_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

// --- the iterator that __await__ returns ------------------------------------

coroutine_wrapper* as_wrapper(PyObject* p) { return reinterpret_cast<coroutine_wrapper*>(p); }

PyObject* wrapper_iternext(PyObject* self) {
  return coro_send(as_wrapper(self)->co, Py_None);
}

PySendResult wrapper_am_send(PyObject* self, PyObject* value, PyObject** result) {
  return coro_am_send(as_wrapper(self)->co, value, result);
}

PyObject* wrapper_send(PyObject* self, PyObject* value) {
  return coro_send(as_wrapper(self)->co, value);
}

PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return coro_throw(as_wrapper(self)->co, args, nargs);
}

PyObject* wrapper_close(PyObject* self, PyObject*) { return coro_close(as_wrapper(self)->co, nullptr); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_wrapper(self)->co);
  return 0;
}

int wrapper_clear(PyObject* self) {
  Py_CLEAR(as_wrapper(self)->co);
  return 0;
}

void wrapper_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  wrapper_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)),
     METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
    {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    "pricebar_core.coroutine_wrapper",
    sizeof(coroutine_wrapper),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    wrapper_slots,
};

// Process-wide types: the modules support a single interpreter, and the types
// live as long as the process.
struct bridge_types {
  PyTypeObject* coroutine = nullptr;
  PyTypeObject* wrapper = nullptr;
};

// Builds both types on first use. The locals own them until registration has succeeded, so a
// failure throws with `t` still empty and the next call tries again. `coroutine` is the field
// tested, so it is set last.
bridge_types& types() {
  static bridge_types t;
  if (t.coroutine == nullptr) {
    object wrapper = require(PyType_FromSpec(&wrapper_spec));
    object coroutine = require(PyType_FromSpec(&coro_spec));
    // So that asyncio and collections.abc see these as coroutines.
    object abc = require(PyImport_ImportModule("collections.abc"));
    object base = require(PyObject_GetAttrString(abc.ptr(), "Coroutine"));
    object registered = require(PyObject_CallMethod(base.ptr(), "register", "O", coroutine.ptr()));
    t.wrapper = reinterpret_cast<PyTypeObject*>(wrapper.release());
    t.coroutine = reinterpret_cast<PyTypeObject*>(coroutine.release());
  }
  return t;
}

PyObject* coro_await(PyObject* self) {
  PyTypeObject* tp = types().wrapper;
  coroutine_wrapper* w = PyObject_GC_New(coroutine_wrapper, tp);
  if (w == nullptr) return nullptr;
  // Filled in before tracking, because the collector may call wrapper_traverse() on any tracked
  // object.
  w->co = Py_NewRef(self);
  PyObject_GC_Track(w);
  return reinterpret_cast<PyObject*>(w);
}

// The iterator that `await x` would delegate to.
bool is_iterable_coroutine(PyObject* gen) {
  // A generator made by types.coroutine can be awaited directly.
  PyObject* code = PyObject_GetAttrString(gen, "gi_code");
  if (code == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool iterable = PyCode_Check(code) &&
                  (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE) != 0;
  Py_DECREF(code);
  return iterable;
}

// Returns a new reference, or null with an error set. An awaitable that is not stepped directly is
// asked for its iterator through its type's am_await slot, so an __await__ set on the instance
// alone is ignored.
PyObject* awaitable_iterator(PyObject* aw) {
  // Native and bridge coroutines are stepped directly, as CPython's await
  // does with its own coroutines: no wrapper iterator in between.
  if (PyCoro_CheckExact(aw) || is_bridge(aw)) return Py_NewRef(aw);
  // A plain generator falls through: its type has no am_await, so it ends in the TypeError below.
  if (PyGen_CheckExact(aw) && is_iterable_coroutine(aw)) return Py_NewRef(aw);
  PyTypeObject* tp = Py_TYPE(aw);
  unaryfunc getter = tp->tp_as_async != nullptr ? tp->tp_as_async->am_await : nullptr;
  if (getter == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 tp->tp_name);
    return nullptr;
  }
  PyObject* it = getter(aw);
  if (it == nullptr) return nullptr;
  // A bridge coroutine returned here is refused too, by the next check, as its type has no
  // tp_iternext.
  if (PyCoro_CheckExact(it)) {
    Py_DECREF(it);
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return nullptr;
  }
  if (!PyIter_Check(it)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(it)->tp_name);
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

}  // namespace

bool bridge::is_bridge(PyObject* p) { return Py_IS_TYPE(p, types().coroutine); }

// --- the C++ side -----------------------------------------------------------

handle frame::arg(Py_ssize_t i) const noexcept { return PyTuple_GET_ITEM(co_->args, i); }
// The coroutine object owns this reference, and coro_clear() destroys the frame before dropping
// it, so destructors in the body can still use the module.
handle frame::module() const noexcept { return co_->module; }

bool awaiter::await_suspend(std::coroutine_handle<task::promise_type> h) {
  // Kept because await_resume() is given no handle, and needs the owner to find what the step
  // left.
  promise_ = &h.promise();
  coroutine_object* co = promise_->owner;
  PyObject* it = awaitable_iterator(awaitable_.ptr());
  awaitable_.reset();
  if (it == nullptr) {
    co->thrown = take_raised();
    return false;  // resume at once: await_resume raises it
  }
  co->inner = it;
  // The body stays parked, and run_body() takes the first step into `inner`.
  return true;
}

object awaiter::await_resume() {
  coroutine_object* co = promise_->owner;
  if (co->thrown != nullptr) {
    // The slot is emptied before the throw, so the next co_await cannot see this one's exception.
    object exc = steal(std::exchange(co->thrown, nullptr));
    throw error(std::move(exc));
  }
  if (co->sent == nullptr) return none();
  return steal(std::exchange(co->sent, nullptr));
}

object spawn(handle module, PyObject* name, PyObject* qualname, std::initializer_list<handle> args,
             coroutine_body body) {
  PyTypeObject* tp = types().coroutine;
  object argv = require(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (handle a : args) PyTuple_SET_ITEM(argv.ptr(), i++, Py_NewRef(a.ptr()));

  coroutine_object* co = PyObject_GC_New(coroutine_object, tp);
  if (co == nullptr) throw_current();
  co->frame = nullptr;
  // If creating the frame throws, `self` is released in this state: the finalizer neither warns
  // nor closes, and end_frame() finds no frame to destroy. The state becomes created only once
  // there is a frame.
  co->state = coro_state::finished;
  co->module = Py_NewRef(module.ptr());
  co->args = argv.release();
  co->name = Py_NewRef(name);
  co->qualname = Py_NewRef(qualname);
  // PyObject_GC_New() does not zero the fields, so each pointer is set before `self` can release
  // the object or the collector can visit it.
  co->inner = co->sent = co->thrown = co->weakreflist = nullptr;
  object self = steal(reinterpret_cast<PyObject*>(co));
  PyObject_GC_Track(co);

  // body() only makes the frame, as initial_suspend() always suspends, so `owner` is set before
  // any co_await needs it. release() stops the temporary task from destroying the frame.
  auto h = body(frame(co)).release();
  h.promise().owner = co;
  co->frame = h;
  co->state = coro_state::created;
  return self;
}

}  // namespace core
