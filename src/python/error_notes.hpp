#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Attaches notes (shown under the traceback) to the module's errors whose
// message alone does not say what to do: no distance function installed, a
// distance that is not a number. The exception's type and message stay as
// they are.
void registerErrorNotes();

// Inside a catch block: raises the exception being handled as Python sees it,
// with the note attached.
[[noreturn]] void rethrowWithNote(const std::string& note);
