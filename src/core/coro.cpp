// The Python side of the coroutine bridge.
//
//   class coroutine:                       # what spawn() returns
//       def send(self, value): ...          # also am_send, for asyncio's fast path
//       def throw(self, exc): ...
//       def close(self): ...
//       def __await__(self): return coroutine_wrapper(self)
//
// A coroutine is CREATED (frame parked at its start), SUSPENDED (delegating
// to `inner`, the iterator of the awaitable it is awaiting), RUNNING, or
// FINISHED (frame destroyed). The C++ frame only ever runs inside step();
// what it should see when it resumes is left in `sent` (the value of the
// co_await) or `thrown` (the exception to raise there).
#include "core/coro.hpp"

#include <structmember.h>

namespace core {

enum class coro_state { created, suspended, running, finished };

struct coroutine_object {
  PyObject_HEAD
  std::coroutine_handle<task::promise_type> frame;
  coro_state state;
  PyObject* module;
  PyObject* args;      // tuple of the body's arguments
  PyObject* name;
  PyObject* qualname;
  PyObject* inner;     // the iterator being delegated to, while suspended
  PyObject* sent;      // result of the pending co_await
  PyObject* thrown;    // exception to raise at the pending co_await
  PyObject* weakreflist;
};

namespace {

struct coroutine_wrapper {
  PyObject_HEAD
  PyObject* co;
};

coroutine_object* as_coro(PyObject* p) { return reinterpret_cast<coroutine_object*>(p); }

// 1 with *out set when obj has the attribute, 0 when it has not, -1 on error.
int optional_attr(PyObject* obj, const char* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttrString(obj, name, out);
#else
  *out = PyObject_GetAttrString(obj, name);
  if (*out != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
#endif
}

void destroy_frame(coroutine_object* co) {
  if (co->frame) {
    auto h = co->frame;
    co->frame = nullptr;
    h.destroy();  // runs the destructors of whatever the body still holds
  }
}

// A StopIteration escaping a coroutine would end whoever awaits it as if it
// had returned, so, as in Python, it becomes a RuntimeError.
void replace_stop_iteration() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration) &&
      !PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
    return;
  }
  PyObject* old = take_raised();
  PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
  PyObject* replacement = take_raised();
  PyException_SetCause(replacement, Py_NewRef(old));
  PyException_SetContext(replacement, old);
  set_raised(replacement);
}

PySendResult finish(coroutine_object* co, PyObject** result) {
  co->state = coro_state::finished;
  task::promise_type& p = co->frame.promise();
  std::exception_ptr failure = std::move(p.failure);
  object value = std::move(p.result);
  destroy_frame(co);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      set_error_from_current_exception();
    }
    replace_stop_iteration();
    *result = nullptr;
    return PYGEN_ERROR;
  }
  *result = value ? value.release() : Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// Sends `value` into the awaited iterator. True when it yielded (the value is
// passed on in *result); false when it finished, its return value or error
// then waiting in `sent` or `thrown` for the body.
bool step_inner(coroutine_object* co, PyObject* value, PyObject** result) {
  co->state = coro_state::running;
  PyObject* yielded = nullptr;
  PySendResult r = PyIter_Send(co->inner, value, &yielded);
  if (r == PYGEN_NEXT) {
    co->state = coro_state::suspended;
    *result = yielded;
    return true;
  }
  Py_CLEAR(co->inner);
  if (r == PYGEN_RETURN) {
    co->sent = yielded;
  } else {
    co->thrown = take_raised();
  }
  return false;
}

// Runs the body from where it is parked until it is parked at an await whose
// iterator yields a value, or until it ends.
PySendResult resume_body(coroutine_object* co, PyObject** result) {
  for (;;) {
    co->state = coro_state::running;
    co->frame.resume();
    if (co->frame.done()) return finish(co, result);
    // Parked at a new co_await: take the first step into its iterator.
    if (step_inner(co, Py_None, result)) return PYGEN_NEXT;
  }
}

PySendResult delegate_send(coroutine_object* co, PyObject* value, PyObject** result) {
  if (step_inner(co, value, result)) return PYGEN_NEXT;
  return resume_body(co, result);
}

bool refuse_when_busy(coroutine_object* co) {
  if (co->state == coro_state::running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return true;
  }
  return false;
}

PySendResult coro_send_impl(coroutine_object* co, PyObject* value, PyObject** result) {
  *result = nullptr;
  if (refuse_when_busy(co)) return PYGEN_ERROR;
  switch (co->state) {
    case coro_state::finished:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case coro_state::created:
      if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      return resume_body(co, result);
    default:
      return delegate_send(co, value, result);
  }
}

// The value a StopIteration carries (None when it has none); consumes the error.
PyObject* take_stop_iteration_value() {
  PyObject* exc = take_raised();
  PyObject* value = PyObject_GetAttrString(exc, "value");
  Py_DECREF(exc);
  if (value == nullptr) {
    PyErr_Clear();
    value = Py_NewRef(Py_None);
  }
  return value;
}

// throw(exc) with an exception instance in hand (stolen).
PySendResult coro_throw_impl(coroutine_object* co, PyObject* exc, PyObject** result) {
  *result = nullptr;
  if (refuse_when_busy(co)) {
    Py_DECREF(exc);
    return PYGEN_ERROR;
  }
  if (co->state == coro_state::finished) {
    set_raised(exc);
    return PYGEN_ERROR;
  }
  if (co->state == coro_state::created) {
    co->thrown = exc;  // raised at the top of the body
    return resume_body(co, result);
  }
  // Suspended: the awaited iterator sees the exception first, as with `await`.
  PyObject* inner = co->inner;
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    co->inner = nullptr;
    PyObject* close = nullptr;
    if (optional_attr(inner, "close", &close) < 0) {
      Py_DECREF(exc);
      exc = take_raised();
    } else if (close != nullptr) {
      co->state = coro_state::running;
      PyObject* r = PyObject_CallNoArgs(close);
      Py_DECREF(close);
      if (r == nullptr) {
        Py_DECREF(exc);
        exc = take_raised();
      }
      Py_XDECREF(r);
    }
    Py_DECREF(inner);
    co->thrown = exc;
    return resume_body(co, result);
  }
  PyObject* throw_method = nullptr;
  if (optional_attr(inner, "throw", &throw_method) < 0) {
    Py_DECREF(exc);
    exc = take_raised();
  }
  if (throw_method == nullptr) {
    Py_CLEAR(co->inner);
    co->thrown = exc;
    return resume_body(co, result);
  }
  co->state = coro_state::running;
  PyObject* yielded = PyObject_CallOneArg(throw_method, exc);
  Py_DECREF(throw_method);
  Py_DECREF(exc);
  if (yielded != nullptr) {
    co->state = coro_state::suspended;
    *result = yielded;
    return PYGEN_NEXT;
  }
  Py_CLEAR(co->inner);
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    co->sent = take_stop_iteration_value();
  } else {
    co->thrown = take_raised();
  }
  return resume_body(co, result);
}

// Turns the result of a step into what a Python-level method returns.
PyObject* as_method_result(PySendResult r, PyObject* result) {
  if (r == PYGEN_NEXT) return result;
  if (r == PYGEN_ERROR) return nullptr;
  // Build the StopIteration explicitly so that a tuple result is not unpacked.
  if (result == Py_None) {
    Py_DECREF(result);
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
  Py_DECREF(result);
  if (stop != nullptr) set_raised(stop);
  return nullptr;
}

// throw(exc) / throw(type[, value[, traceback]]) -> an exception instance.
PyObject* exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  PyObject* typ = args[0];
  if (PyExceptionInstance_Check(typ)) {
    if (nargs > 1 && args[1] != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    return Py_NewRef(typ);
  }
  if (!PyExceptionClass_Check(typ)) {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  PyObject* value = nargs > 1 ? args[1] : Py_None;
  if (PyObject_IsInstance(value, typ) == 1) return Py_NewRef(value);
  if (value == Py_None) return PyObject_CallNoArgs(typ);
  if (PyTuple_Check(value)) return PyObject_Call(typ, value, nullptr);
  return PyObject_CallOneArg(typ, value);
}

PyObject* coro_close_impl(coroutine_object* co) {
  if (refuse_when_busy(co)) return nullptr;
  if (co->state == coro_state::created) {
    co->state = coro_state::finished;
    destroy_frame(co);
    Py_RETURN_NONE;
  }
  if (co->state == coro_state::finished) Py_RETURN_NONE;
  PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (exit == nullptr) return nullptr;
  PyObject* result = nullptr;
  PySendResult r = coro_throw_impl(co, exit, &result);
  if (r == PYGEN_NEXT) {
    Py_DECREF(result);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (r == PYGEN_RETURN) return result;
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

// --- coroutine type ---------------------------------------------------------

PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** result) {
  return coro_send_impl(as_coro(self), value, result);
}

PyObject* coro_send(PyObject* self, PyObject* value) {
  PyObject* result = nullptr;
  PySendResult r = coro_send_impl(as_coro(self), value, &result);
  return as_method_result(r, result);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* exc = exception_from_throw_args(args, nargs);
  if (exc == nullptr) return nullptr;
  PyObject* result = nullptr;
  PySendResult r = coro_throw_impl(as_coro(self), exc, &result);
  return as_method_result(r, result);
}

PyObject* coro_close(PyObject* self, PyObject*) { return coro_close_impl(as_coro(self)); }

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

int coro_clear(PyObject* self) {
  coroutine_object* co = as_coro(self);
  destroy_frame(co);  // the frame reads args: it goes first
  co->state = coro_state::finished;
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
  PyObject* saved = take_raised();
  if (co->state == coro_state::created) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                         co->qualname) < 0) {
      PyErr_WriteUnraisable(self);
    }
  } else if (co->state == coro_state::suspended) {
    PyObject* r = coro_close_impl(co);
    if (r == nullptr) {
      PyErr_WriteUnraisable(self);
    } else {
      Py_DECREF(r);
    }
  }
  if (saved != nullptr) set_raised(saved);
}

void coro_dealloc(PyObject* self) {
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

PyObject* coro_get_await(PyObject* self, void*) {
  PyObject* inner = as_coro(self)->inner;
  return Py_NewRef(inner ? inner : Py_None);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> send a value into the coroutine"},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, "throw(exc) -> raise an exception inside the coroutine"},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside the coroutine"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef coro_members[] = {
    {"__name__", T_OBJECT, offsetof(coroutine_object, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(coroutine_object, qualname), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(coroutine_object, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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
  PyObject* result = nullptr;
  PySendResult r = coro_send_impl(as_coro(as_wrapper(self)->co), Py_None, &result);
  return as_method_result(r, result);
}

PySendResult wrapper_am_send(PyObject* self, PyObject* value, PyObject** result) {
  return coro_send_impl(as_coro(as_wrapper(self)->co), value, result);
}

PyObject* wrapper_send(PyObject* self, PyObject* value) {
  return coro_send(as_wrapper(self)->co, value);
}

PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return coro_throw(as_wrapper(self)->co, args, nargs);
}

PyObject* wrapper_close(PyObject* self, PyObject*) {
  return coro_close_impl(as_coro(as_wrapper(self)->co));
}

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

PyObject* awaitable_iterator(PyObject* aw) {
  // Native and bridge coroutines are stepped directly, as CPython's await
  // does with its own coroutines: no wrapper iterator in between.
  if (PyCoro_CheckExact(aw) || Py_IS_TYPE(aw, types().coroutine)) return Py_NewRef(aw);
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

// --- the C++ side -----------------------------------------------------------

handle frame::arg(Py_ssize_t i) const noexcept { return PyTuple_GET_ITEM(co_->args, i); }
handle frame::module() const noexcept { return co_->module; }

void task::promise_type::initial_awaiter::await_resume() const {
  if (p->owner->thrown != nullptr) {
    object exc = steal(std::exchange(p->owner->thrown, nullptr));
    throw error(std::move(exc));
  }
}

bool awaiter::await_suspend(std::coroutine_handle<task::promise_type> h) {
  promise_ = &h.promise();
  coroutine_object* co = promise_->owner;
  PyObject* it = awaitable_iterator(awaitable_.ptr());
  awaitable_.reset();
  if (it == nullptr) {
    co->thrown = take_raised();
    return false;  // resume at once: await_resume raises it
  }
  co->inner = it;
  return true;
}

object awaiter::await_resume() {
  coroutine_object* co = promise_->owner;
  if (co->thrown != nullptr) {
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
  co->state = coro_state::finished;
  co->module = Py_NewRef(module.ptr());
  co->args = argv.release();
  co->name = Py_NewRef(name);
  co->qualname = Py_NewRef(qualname);
  co->inner = co->sent = co->thrown = co->weakreflist = nullptr;
  object self = steal(reinterpret_cast<PyObject*>(co));
  PyObject_GC_Track(co);

  auto h = body(frame(co)).release();
  h.promise().owner = co;
  co->frame = h;
  co->state = coro_state::created;
  return self;
}

}  // namespace core
