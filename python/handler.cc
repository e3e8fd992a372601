#include "handler.h"

#include <cxxabi.h>

#include <optional>
#include <string_view>

#include "async_refusal.h"
#include "call_gate.h"
#include "fork.h"

namespace vesk::py {
namespace {

// True when the callable takes a positional parameter, by the parameters that
// `inspect.signature` reports. Any failure of the inspection (no signature, an `inspect` that
// cannot be imported, a result of the wrong type) counts as "no".
bool signature_takes_positional(PyObject* callable) {
  bool positional = false;
  auto inspect_params = [&]() -> bool {
    PyRef inspect = PyRef::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return false;
    PyRef signature = PyRef::steal(PyObject_CallMethod(inspect.get(), "signature", "O", callable));
    if (!signature) return false;
    PyRef parameters = PyRef::steal(PyObject_GetAttrString(signature.get(), "parameters"));
    if (!parameters) return false;
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return false;
    PyRef values = PyRef::steal(PyObject_CallMethod(parameters.get(), "values", nullptr));
    if (!values) return false;
    PyRef items = PyRef::steal(PyObject_CallMethod(builtins.get(), "list", "O", values.get()));
    if (!items || !PyList_Check(items.get())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyRef kind = PyRef::steal(PyObject_GetAttrString(PyList_GET_ITEM(items.get(), i), "kind"));
      if (!kind) return false;
      PyRef name = PyRef::steal(PyObject_GetAttrString(kind.get(), "name"));
      if (!name || !PyUnicode_Check(name.get())) return false;
      if (PyUnicode_CompareWithASCIIString(name.get(), "POSITIONAL_ONLY") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "POSITIONAL_OR_KEYWORD") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "VAR_POSITIONAL") == 0) {
        positional = true;
        return true;
      }
    }
    return true;
  };
  if (!inspect_params()) {
    PyErr_Clear();
    return false;
  }
  return positional;
}

// A dict that `inspect` can read without running any code of the program: exactly a dict, and
// every key exactly a str (a key of another type could run its own __eq__ during a lookup).
bool plain_str_dict(PyObject* dict) {
  if (!PyDict_CheckExact(dict)) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// The attributes by which `inspect.signature` would read a function's parameters from something
// other than its code object: a wrapped function, a signature given outright or as text, and the
// function that functools.partialmethod makes.
bool names_a_signature_override(PyObject* key) {
  return PyUnicode_CompareWithASCIIString(key, "__wrapped__") == 0 ||
         PyUnicode_CompareWithASCIIString(key, "__signature__") == 0 ||
         PyUnicode_CompareWithASCIIString(key, "__text_signature__") == 0 ||
         PyUnicode_CompareWithASCIIString(key, "_partialmethod") == 0;
}

// A parameter name that inspect.Parameter accepts as it is: an ASCII identifier that is no
// keyword. (Names it rewrites or refuses, such as the ".0" of a comprehension, and every
// non-ASCII name are left to `inspect` itself.)
bool ordinary_parameter_name(PyObject* name) {
  if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_ASCII(name)) return false;
  const Py_ssize_t size = PyUnicode_GET_LENGTH(name);
  const auto* text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name));
  if (size == 0 || (text[0] >= '0' && text[0] <= '9')) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // keyword.kwlist of CPython 3.12; a test compares every name of it.
  static constexpr std::string_view KEYWORDS[] = {
      "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue", "def",
      "del", "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is",
      "lambda", "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield"};
  const std::string_view word(text, static_cast<std::size_t>(size));
  for (std::string_view keyword : KEYWORDS) {
    if (word == keyword) return false;
  }
  return true;
}

// The same answer as signature_takes_positional for a plain Python function, read from its code
// object: `inspect` lists the code's positional parameters and its `*` parameter, so the function
// takes a positional parameter exactly when it has either. Empty when the answer would depend on
// more than the code object (an attribute that overrides the signature, a dict, tuple or name that
// `inspect` could trip over or run program code for); the caller then asks `inspect`.
std::optional<bool> code_takes_positional(PyObject* callable) {
  if (!PyFunction_Check(callable)) return std::nullopt;
  auto* function = reinterpret_cast<PyFunctionObject*>(callable);
  if (PyObject* attrs = function->func_dict; attrs != nullptr) {
    if (!plain_str_dict(attrs)) return std::nullopt;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(attrs, &pos, &key, &value)) {
      if (names_a_signature_override(key)) return std::nullopt;
    }
  }
  if (function->func_defaults != nullptr && !PyTuple_CheckExact(function->func_defaults)) return std::nullopt;
  if (function->func_kwdefaults != nullptr && !plain_str_dict(function->func_kwdefaults)) return std::nullopt;
  if (function->func_annotations != nullptr && !plain_str_dict(function->func_annotations)) return std::nullopt;

  auto* code = reinterpret_cast<PyCodeObject*>(function->func_code);
  const int flags = code->co_flags;
  const Py_ssize_t count = Py_ssize_t{code->co_argcount} + code->co_kwonlyargcount + ((flags & CO_VARARGS) ? 1 : 0) +
                           ((flags & CO_VARKEYWORDS) ? 1 : 0);
  PyRef names = PyRef::steal(PyCode_GetVarnames(code));
  if (!names) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyTuple_CheckExact(names.get()) || PyTuple_GET_SIZE(names.get()) < count) return std::nullopt;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names.get(), i);
    if (!ordinary_parameter_name(name)) return std::nullopt;
    // A repeated name makes `inspect` keep only the last parameter of that name, whose kind
    // then decides; such a code object can only be built by hand, so it goes the long way.
    for (Py_ssize_t j = 0; j < i; ++j) {
      if (PyUnicode_Compare(name, PyTuple_GET_ITEM(names.get(), j)) == 0) return std::nullopt;
    }
  }
  return code->co_argcount > 0 || (flags & CO_VARARGS) != 0;
}

// True when the callable takes a positional parameter, decided anew at every call.
bool takes_positional(PyObject* callable) {
  if (const std::optional<bool> known = code_takes_positional(callable)) return *known;
  return signature_takes_positional(callable);
}

// UTF-8 of a str as the error text needs it: lone surrogates pass through "surrogatepass" and
// the resulting invalid sequences then become U+FFFD.
std::optional<std::string> lossy_utf8(PyObject* str) {
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!bytes) return std::nullopt;
  PyRef clean = PyRef::steal(
      PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), "replace"));
  if (!clean) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(clean.get(), &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8, static_cast<std::size_t>(size));
}

PyObject* make_dict(const TimerId& timer_id, const RunId& run_id) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef tid = PyRef::steal(PyUnicode_FromStringAndSize(timer_id.data(), static_cast<Py_ssize_t>(timer_id.size())));
  if (!tid || PyDict_SetItemString(dict.get(), "timer_id", tid.get()) != 0) return nullptr;
  PyRef rid = PyRef::steal(PyUnicode_FromStringAndSize(run_id.data(), static_cast<Py_ssize_t>(run_id.size())));
  if (!rid || PyDict_SetItemString(dict.get(), "run_id", rid.get()) != 0) return nullptr;
  return dict.release();
}

}  // namespace

std::string take_error_text() {
  PyObject* raw = PyErr_GetRaisedException();
  if (raw == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    raw = PyErr_GetRaisedException();
  }
  PyRef exc = PyRef::steal(raw);
  std::string text;
  {
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(exc.get())));
    std::optional<std::string> name = qualname ? lossy_utf8(qualname.get()) : std::nullopt;
    if (!name) {
      PyErr_Clear();
      name = Py_TYPE(exc.get())->tp_name;
    }
    text = std::move(*name);
  }
  PyRef str = PyRef::steal(PyObject_Str(exc.get()));
  end_child_forked_on_engine_thread(static_cast<bool>(str));  // __str__ is program code
  std::optional<std::string> message = str ? lossy_utf8(str.get()) : std::nullopt;
  if (message) {
    text += ": ";
    text += *message;
  } else {
    PyErr_Clear();
    text += ": <exception str() failed>";
  }
  // The exception's traceback may hold the last references to the frames of the code that raised,
  // and with them to that code's objects.
  str = PyRef();
  exc = PyRef();
  end_child_forked_on_engine_thread();
  return text;
}

VESK_CATCHES_FORCED_UNWIND std::expected<void, std::string> PyCallableHandler::invoke(const TimerId& timer_id,
                                                                                   const RunId& run_id) {
  // The pool thread holds no interpreter lock while it waits here (lock order: this mutex, then
  // the interpreter lock).
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected("python callable lock poisoned");
  try {
    return invoke_locked(timer_id, run_id);
  } catch (abi::__forced_unwind&) {
    // The finalizing interpreter ended this thread inside a Python call. The frames unwound so far
    // called nothing of the interpreter on the way (pyref.h); unwinding further would reach engine
    // frames that do not expect it. Parking costs nothing: the interpreter is gone for good.
    park_thread_forever();
  } catch (...) {
    // The callable's state is unknown now; refuse later calls and let the engine record the run
    // as ended abnormally.
    poisoned_ = true;
    throw;
  }
}

std::expected<void, std::string> PyCallableHandler::invoke_locked(const TimerId& timer_id, const RunId& run_id) {
  EngineThreadWork work;  // ended after the interpreter lock is let go
  if (!python_call_begin()) return std::unexpected("the Python interpreter is shutting down");
  // A thread state made for this call is deleted with its values when the lock goes (pool threads
  // have no state of their own). Those values are let go while the lock is still held instead,
  // where a child forked by one of their finalizers can still end as a program ends.
  const bool state_made_here = PyGILState_GetThisThreadState() == nullptr;
  GilEnsure gil;  // releases what other threads deferred, each release checked
  python_call_entered();
  auto outcome = call_function(timer_id, run_id);
  if (state_made_here) {
    // Where threading.local keeps this thread's values.
    if (PyObject* own = PyThreadState_GetDict(); own != nullptr) PyDict_Clear(own);
    end_child_forked_on_engine_thread();
  }
  return outcome;
}

std::expected<void, std::string> PyCallableHandler::call_function(const TimerId& timer_id, const RunId& run_id) {
  // Program code can run at every return from a call into Python and at every release of an
  // object: each is followed by a check that ends a child forked there on this thread (fork.h),
  // and every object is released before the lock is let go.
  PyObject* callable = callable_.get();
  const bool positional = takes_positional(callable);
  end_child_forked_on_engine_thread();  // `inspect` may have run program code
  PyRef dict;
  if (positional) {
    dict = PyRef::steal(make_dict(timer_id, run_id));
    if (!dict) return std::unexpected(take_error_text());
    end_child_forked_on_engine_thread();  // an allocation may have run a collection's finalizers
  }
  PyRef result;
  {
    RegisteredCall call;
    result = PyRef::steal(dict ? PyObject_CallOneArg(callable, dict.get()) : PyObject_CallNoArgs(callable));
  }
  end_child_forked_on_engine_thread(static_cast<bool>(result));
  std::optional<std::string> error;
  if (!result) {
    error = take_error_text();
  } else {
    error = async_result_error(result.get());
    end_child_forked_on_engine_thread();  // closing a coroutine runs its cleanup
  }
  result = PyRef();
  dict = PyRef();  // the function may have put objects of its own into it
  end_child_forked_on_engine_thread();
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace vesk::py
