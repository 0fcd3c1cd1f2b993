// One step of a bridge coroutine: send, throw and close, each delegated first
// to the iterator of what the body awaits, as `await` does.
//
// A step is a nested C call of whoever takes it, as a native coroutine's frame
// is one of the eval loop: it counts against the interpreter's recursion
// limit, so a deep chain of coroutines awaiting one another ends in
// RecursionError instead of overflowing the C stack. Bridge coroutines
// awaiting one another are stepped by direct calls, so that each level costs
// one check whether it is sent to, thrown into or closed, and a refusal
// reaches the awaiting coroutine.
#include "core/coro_object.hpp"

#include <utility>

namespace core::bridge {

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

namespace {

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

// --- the awaited iterator ---------------------------------------------------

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
  if (optional_attr(inner, "close", &close) < 0) PyErr_WriteUnraisable(inner);  // as `await` does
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
  // As with `await`, an error looking it up leaves throw() with nothing thrown.
  if (optional_attr(inner, "throw", &method) < 0) return outcome::refused;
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

// --- one step ---------------------------------------------------------------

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

}  // namespace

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
  if (co->state == coro_state::created) {
    // Raised at the top of a body that never ran: there is nothing to unwind.
    end_frame(co);
    set_raised(thrown.release());
#if PY_VERSION_HEX < 0x030C0000
    replace_stop_iteration();  // 3.11 takes it as the body's own; later versions let it pass
#endif
    return outcome::raised;
  }
  if (Py_EnterRecursiveCall("") != 0) return outcome::refused;
  outcome r = after_inner(co, inner_throw(co, thrown.release(), result), result);
  Py_LeaveRecursiveCall();
  return r;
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

}  // namespace core::bridge
