// The Python side of the coroutine bridge.
//
//   class coroutine:                       # what spawn() returns
//       def send(self, value): ...          # also am_send, for asyncio's fast path
//       def throw(self, exc): ...
//       def close(self): ...
//       def __await__(self): return coroutine_wrapper(self)
//       cr_running, cr_suspended, cr_await  # as a native coroutine has them
//
// A coroutine is CREATED (frame parked at its start), SUSPENDED (delegating
// to `inner`, the iterator of the awaitable it is awaiting), RUNNING, or
// FINISHED (frame destroyed). The C++ frame only ever runs inside run_body();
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

bool is_bridge(PyObject* p);

// Ends the coroutine: it is finished before the frame's destructors run, so
// whatever they call cannot step it again.
void end_frame(coroutine_object* co) {
  co->state = coro_state::finished;
  if (co->frame) {
    auto h = co->frame;
    co->frame = nullptr;
    h.destroy();  // runs the destructors of whatever the body still holds
  }
}

// How a step of a coroutine ended, as whoever took it sees it. `refused` is
// an error raised before the step could be taken: the coroutine is left
// suspended as it was, so a coroutine awaiting it keeps it and refuses too.
enum class outcome { yielded, returned, raised, refused };

bool ended(outcome r) { return r == outcome::returned || r == outcome::raised; }

// A StopIteration escaping a coroutine would end whoever awaits it as if it
// had returned, so, as in Python, it becomes a RuntimeError. Anything else
// (StopAsyncIteration included) passes as it is.
void replace_stop_iteration() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  PyObject* old = take_raised();
  PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
  PyObject* replacement = take_raised();
  PyException_SetCause(replacement, Py_NewRef(old));
  PyException_SetContext(replacement, old);
  set_raised(replacement);
}

outcome finish(coroutine_object* co, PyObject** result) {
  task::promise_type& p = co->frame.promise();
  std::exception_ptr failure = std::move(p.failure);
  object value = std::move(p.result);
  end_frame(co);
  if (!failure) {
    *result = value ? value.release() : Py_NewRef(Py_None);
    return outcome::returned;
  }
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    set_error_from_current_exception();
  }
  replace_stop_iteration();
  return outcome::raised;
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

outcome send_to(coroutine_object* co, PyObject* value, PyObject** result);
outcome throw_to(coroutine_object* co, PyObject* exc, PyObject** result);
outcome close_to(coroutine_object* co, PyObject** result);

// --- the awaited iterator ---------------------------------------------------
// Bridge coroutines awaiting one another are stepped by direct calls, so that
// a refusal reaches the awaiting one and each level costs one recursion
// check, whether it is sent to, thrown into or closed.

outcome inner_send(coroutine_object* co, PyObject* value, PyObject** result) {
  co->state = coro_state::running;
  if (is_bridge(co->inner)) return send_to(as_coro(co->inner), value, result);
  switch (PyIter_Send(co->inner, value, result)) {
    case PYGEN_NEXT:
      return outcome::yielded;
    case PYGEN_RETURN:
      return outcome::returned;
    default:
      return outcome::raised;
  }
}

// As `await` closes what it awaits: returned when closed, raised with what
// closing raised.
outcome close_inner(PyObject* inner) {
  PyObject* result = nullptr;
  if (is_bridge(inner)) {
    outcome r = close_to(as_coro(inner), &result);
    Py_XDECREF(result);
    return r;
  }
  PyObject* close = nullptr;
  if (optional_attr(inner, "close", &close) < 0) PyErr_WriteUnraisable(inner);
  if (close == nullptr) return outcome::returned;
  result = PyObject_CallNoArgs(close);
  Py_DECREF(close);
  if (result == nullptr) return outcome::raised;
  Py_DECREF(result);
  return outcome::returned;
}

// `exc` (stolen) goes to the awaited iterator first, as with `await`. Raised
// with `exc` itself when it is to be raised in the body straight away: a
// GeneratorExit once the iterator is closed, or anything when it has no throw().
outcome inner_throw(coroutine_object* co, PyObject* exc, PyObject** result) {
  object thrown = steal(exc);
  PyObject* inner = co->inner;
  co->state = coro_state::running;
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    outcome r = close_inner(inner);
    if (r == outcome::returned) {
      set_raised(thrown.release());
      return outcome::raised;
    }
    return r;  // the body sees what closing raised instead
  }
  if (is_bridge(inner)) return throw_to(as_coro(inner), thrown.release(), result);
  PyObject* method = nullptr;
  if (optional_attr(inner, "throw", &method) < 0) return outcome::refused;  // as Python does
  if (method == nullptr) {
    set_raised(thrown.release());
    return outcome::raised;
  }
  *result = PyObject_CallOneArg(method, exc);
  Py_DECREF(method);
  if (*result != nullptr) return outcome::yielded;
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return outcome::raised;
  *result = take_stop_iteration_value();  // what throw() raised is how the iterator returned
  return outcome::returned;
}

// --- the body ---------------------------------------------------------------

// The awaited iterator ended: the body gets its value or error at the co_await.
void take_end(coroutine_object* co, outcome r, PyObject** result) {
  Py_CLEAR(co->inner);
  if (r == outcome::returned) {
    co->sent = std::exchange(*result, nullptr);
  } else {
    co->thrown = take_raised();
  }
}

// Runs the body from where it is parked until it is parked at a co_await
// whose iterator yields (or refuses), or until it ends.
outcome run_body(coroutine_object* co, PyObject** result) {
  for (;;) {
    co->state = coro_state::running;
    co->frame.resume();
    if (co->frame.done()) return finish(co, result);
    // Parked at a new co_await: take the first step into its iterator.
    outcome r = inner_send(co, Py_None, result);
    if (!ended(r)) {
      co->state = coro_state::suspended;
      return r;
    }
    take_end(co, r, result);
  }
}

// Carries on after a step of the awaited iterator.
outcome after_inner(coroutine_object* co, outcome r, PyObject** result) {
  if (!ended(r)) {
    co->state = coro_state::suspended;
    return r;
  }
  take_end(co, r, result);
  return run_body(co, result);
}

// --- one step of a coroutine ------------------------------------------------
// A step is a nested C call of whoever takes it, as a native coroutine's frame
// is one of the eval loop: it counts against the interpreter's recursion
// limit, so a deep chain of coroutines awaiting one another ends in
// RecursionError instead of overflowing the C stack.

// False, with the error set, when the coroutine cannot be stepped at all.
bool ready_to_step(coroutine_object* co) {
  if (co->state == coro_state::running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return false;
  }
  if (co->state == coro_state::finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return false;
  }
  return true;
}

// The recursion limit was reached before the step. One that never ran ends
// there, as a native coroutine does; a suspended one is left as it was, since
// closing what it awaits would need the depth that is missing.
outcome not_entered(coroutine_object* co) {
  if (co->state != coro_state::created) return outcome::refused;
  end_frame(co);
  return outcome::raised;
}

outcome send_to(coroutine_object* co, PyObject* value, PyObject** result) {
  *result = nullptr;
  if (!ready_to_step(co)) return outcome::raised;
  bool fresh = co->state == coro_state::created;
  if (fresh && value != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    return outcome::raised;
  }
  if (Py_EnterRecursiveCall("") != 0) return not_entered(co);
  outcome r = fresh ? run_body(co, result) : after_inner(co, inner_send(co, value, result), result);
  Py_LeaveRecursiveCall();
  return r;
}

// throw(exc) with an exception instance in hand (stolen).
outcome throw_to(coroutine_object* co, PyObject* exc, PyObject** result) {
  *result = nullptr;
  object thrown = steal(exc);
  if (!ready_to_step(co)) return outcome::raised;
  if (Py_EnterRecursiveCall("") != 0) return not_entered(co);
  outcome r;
  if (co->state == coro_state::created) {
    co->thrown = thrown.release();  // raised at the top of the body
    r = run_body(co, result);
  } else {
    r = after_inner(co, inner_throw(co, thrown.release(), result), result);
  }
  Py_LeaveRecursiveCall();
  return r;
}

// What close() makes of the step that delivered GeneratorExit.
outcome closing(outcome r, PyObject** result) {
  switch (r) {
    case outcome::yielded:
      Py_CLEAR(*result);
      PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
      return outcome::raised;
    case outcome::returned:
#if PY_VERSION_HEX < 0x030D0000
      Py_SETREF(*result, Py_NewRef(Py_None));  // 3.13 hands back what the body returned
#endif
      return r;
    case outcome::raised:
      if (!PyErr_ExceptionMatches(PyExc_GeneratorExit) &&
          !PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return r;
      }
      PyErr_Clear();
      *result = Py_NewRef(Py_None);
      return outcome::returned;
    default:
      return r;
  }
}

outcome close_to(coroutine_object* co, PyObject** result) {
  *result = nullptr;
  if (co->state == coro_state::running) {
    ready_to_step(co);  // "already executing"
    return outcome::raised;
  }
  if (co->state != coro_state::suspended) {
    end_frame(co);  // one that never ran has nothing to unwind
    *result = Py_NewRef(Py_None);
    return outcome::returned;
  }
  if (Py_EnterRecursiveCall("") != 0) return outcome::refused;
  PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
  outcome r = exit == nullptr ? outcome::refused
                              : closing(after_inner(co, inner_throw(co, exit, result), result), result);
  Py_LeaveRecursiveCall();
  return r;
}

// Turns the outcome of a step into what a Python-level method returns.
PyObject* as_method_result(outcome r, PyObject* result) {
  if (r == outcome::yielded) return result;
  if (r != outcome::returned) return nullptr;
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

PySendResult as_send_result(outcome r) {
  if (r == outcome::yielded) return PYGEN_NEXT;
  return r == outcome::returned ? PYGEN_RETURN : PYGEN_ERROR;
}

// throw(exc) / throw(type[, value[, traceback]]) -> an exception instance.
PyObject* exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    return nullptr;
  }
#if PY_VERSION_HEX >= 0x030C0000
  if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                "the (type, exc, tb) signature of throw() is deprecated, "
                                "use the single-arg signature instead.",
                                1) < 0) {
    return nullptr;
  }
#endif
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

// --- coroutine type ---------------------------------------------------------

PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** result) {
  return as_send_result(send_to(as_coro(self), value, result));
}

PyObject* coro_send(PyObject* self, PyObject* value) {
  PyObject* result = nullptr;
  outcome r = send_to(as_coro(self), value, &result);
  return as_method_result(r, result);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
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
      PyErr_WriteUnraisable(self);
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

PyObject* coro_get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(as_coro(self)->state == coro_state::suspended);
}

// What it is suspended on; None while it runs, as for a native coroutine.
PyObject* coro_get_await(PyObject* self, void*) {
  coroutine_object* co = as_coro(self);
  return Py_NewRef(co->state == coro_state::suspended ? co->inner : Py_None);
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
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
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

bool is_bridge(PyObject* p) { return Py_IS_TYPE(p, types().coroutine); }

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
  if (PyCoro_CheckExact(aw) || is_bridge(aw)) return Py_NewRef(aw);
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
