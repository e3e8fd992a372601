/*
 * Parses a Python call against a Signature into an array indexed by parameter position, for both
 * the fastcall and the tuple-and-dict conventions. Both entry points clear the array, copy the
 * positional arguments, place each keyword through place_keyword, and then check the required
 * ones. The conversion helpers turn an object into a string or a double and give a TypeError the
 * argument's name through prefix_type_error. Every stored reference is borrowed.
 */
#include "args.h"

#include <string>

namespace vesk::py {
namespace {

const char* was_were(Py_ssize_t n) { return n == 1 ? "was" : "were"; }

void raise_too_many_positional(const Signature& sig, Py_ssize_t given) {
  Py_ssize_t max = static_cast<Py_ssize_t>(sig.params.size());
  Py_ssize_t min = 0;
  while (min < max && sig.params[min].required) ++min;
  if (min == max) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd %s given", sig.function, max, given,
                 was_were(given));
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given", sig.function,
                 min, max, given, was_were(given));
  }
}

// Index of the parameter named by `key`, or -1.
Py_ssize_t find_param(const Signature& sig, PyObject* key) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    // A key that is not a str matches no parameter, so it is reported as unexpected or collected
    // into extra.
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

// Places one keyword argument. False with an exception set.
bool place_keyword(const Signature& sig, Py_ssize_t nargs, PyObject* key, PyObject* value, PyObject** out,
                   PyRef* extra) {
  const Py_ssize_t i = find_param(sig, key);
  if (i < 0) {
    if (!sig.var_keywords) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, key);
      return false;
    }
    if (extra == nullptr) return true;  // the caller does not want them
    if (!*extra) {
      *extra = PyRef::steal(PyDict_New());
      if (!*extra) return false;
    }
    return PyDict_SetItem(extra->get(), key, value) == 0;
  }
  // i < nargs means a positional argument already filled this slot; a non-null slot means an
  // earlier keyword of the same name did.
  if (i < nargs || out[i] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function, sig.params[i].name);
    return false;
  }
  out[i] = value;
  return true;
}

bool check_required(const Signature& sig, PyObject** out) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i].required && out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", sig.function,
                   sig.params[i].name);
      return false;
    }
  }
  return true;
}

}  // namespace

bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out, PyRef* extra) {
  // Null must mean "not given" before any filling, because the duplicate check and check_required
  // both rely on it.
  for (std::size_t i = 0; i < sig.params.size(); ++i) out[i] = nullptr;
  if (nargs > static_cast<Py_ssize_t>(sig.params.size())) {
    raise_too_many_positional(sig, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the fastcall layout, the keyword values follow the positional ones, so the k-th
      // keyword's value is args[nargs + k].
      if (!place_keyword(sig, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out, extra)) return false;
    }
  }
  return check_required(sig, out);
}

bool parse_tuple_and_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out, PyRef* extra) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) out[i] = nullptr;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > static_cast<Py_ssize_t>(sig.params.size())) {
    raise_too_many_positional(sig, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, nargs, key, value, out, extra)) return false;
    }
  }
  return check_required(sig, out);
}

bool prefix_type_error(const char* param) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  // Takes the exception out of the indicator; this code now owns the reference.
  PyObject* raised = PyErr_GetRaisedException();
  PyRef text = PyRef::steal(PyObject_Str(raised));
  if (!text) {
    // The original error cannot even be shown; keep it rather than hide it.
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return false;
  }
  // The text is already captured, so the old exception is released before the new one replaces it.
  Py_DECREF(raised);
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", param, text.get());
  return false;
}

std::optional<std::string> to_string(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The explicit size keeps any embedded NUL characters in the copied string.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::string> arg_to_string(const char* param, PyObject* obj) {
  auto text = to_string(obj);
  if (!text) prefix_type_error(param);
  return text;
}

std::optional<double> arg_to_double(const char* param, PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is also a valid result, so it counts as a failure only when an exception is set.
  if (v == -1.0 && PyErr_Occurred()) {
    prefix_type_error(param);
    return std::nullopt;
  }
  return v;
}

}  // namespace vesk::py
