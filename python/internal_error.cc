#include "internal_error.h"

#include <new>
#include <string>
#include <system_error>

namespace vesk::py {

PyObject* internal_error_type() {
  // Created under the interpreter lock on first use and kept for the life of the process.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewException("vesk.InternalError", PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_error_from_current() noexcept {
  std::string text = "vesk internal error";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    text += ": out of memory";
  } catch (const std::system_error& e) {
    text += ": ";
    text += e.what();
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  // A Python exception set before the C++ one was thrown is superseded.
  PyErr_Clear();
  PyObject* type = internal_error_type();
  if (type == nullptr) return;  // its own creation failure is now the exception
  PyErr_SetString(type, text.c_str());
}

}  // namespace vesk::py
