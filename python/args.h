#pragma once
// The one argument parser of every module function and class method, so that all of them refuse
// bad calls with the same TypeError texts:
//   "{f}() takes {n} positional arguments but {k} {was|were} given"
//   "{f}() takes from {min} to {max} positional arguments but {k} {was|were} given"
//   "{f}() missing 1 required positional argument: '{p}'"
//   "{f}() got an unexpected keyword argument '{k}'"
//   "{f}() got multiple values for argument '{p}'"
//   "argument '{p}': {the conversion's own TypeError text}"
// Conversion errors that are not TypeError (OverflowError, UnicodeEncodeError, ...) pass through
// unchanged.

#include <Python.h>

#include <optional>
#include <span>
#include <string>

#include "pyref.h"

namespace vesk::py {

struct Param {
  const char* name;
  bool required;
};

// What a function accepts: its name as messages show it (without "()"), its parameters in
// positional order, and whether further keywords are collected (a `**kwargs` parameter).
struct Signature {
  const char* function;
  std::span<const Param> params;
  bool var_keywords = false;
};

// Parses a METH_FASTCALL | METH_KEYWORDS call. Fills out[i] with a borrowed reference to the
// argument of params[i], or null when it was not given. With var_keywords, keywords that name no
// parameter go into *extra (a new dict; left empty when there are none). False with a Python
// exception set on failure.
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out, PyRef* extra = nullptr);

// The same for a METH_VARARGS | METH_KEYWORDS call (or tp_init / tp_new): a tuple and an optional
// dict of keywords.
bool parse_tuple_and_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out,
                          PyRef* extra = nullptr);

// If the current exception is a TypeError, replaces it by TypeError "argument '{param}': {text}".
// Other exceptions stay as they are. Always returns false, for `return prefix_type_error(...)`.
bool prefix_type_error(const char* param);

// Converts to UTF-8 text. Not a str: TypeError "argument '{param}': expected str, got {type}".
// A str that cannot be encoded (lone surrogates) raises UnicodeEncodeError unchanged.
std::optional<std::string> arg_to_string(const char* param, PyObject* obj);

// Converts as PyFloat_AsDouble does (float, int, __float__, __index__); its TypeError gets the
// "argument '{param}': " prefix.
std::optional<double> arg_to_double(const char* param, PyObject* obj);

// Raises TypeError "expected str, got {type}" (no argument prefix) unless obj is a str; then gives
// its UTF-8 text.
std::optional<std::string> to_string(PyObject* obj);

}  // namespace vesk::py
