/*
 * Adds notes to errors on two paths: a translator pybind11 runs when an exception leaves a bound
 * function, and a rethrow for use inside catch blocks. A note needs a Python exception object, so
 * C++ exceptions are converted first.
 */
#include "error_notes.hpp"

#include <exception>
#include <functional>

#include "distance_adapter.hpp"

namespace {

const char* const kNoMetricNote = "No distance function is installed: install one with set_distance_function(f) first.";

void addNote(const py::handle& exception, const std::string& note) { exception.attr("add_note")(note); }

// Raises type(message), the exception the library would raise for the
// error, with the note attached.
void setErrorWithNote(PyObject* type, const char* message, const std::string& note) {
    py::object exception = py::reinterpret_borrow<py::object>(type)(message);
    addNote(exception, note);
    PyErr_SetObject(type, exception.ptr());
}

std::string resultNote(const MetricResultError& e) {
    return std::string("The distance function returned a ") + e.resultType() +
           ", which is not a number: it must return a float, an int, or an object with __float__ or __index__.";
}

}  // namespace

void registerErrorNotes() {
    // An exception matching neither handler escapes the lambda, which makes pybind11 try the next
    // translator.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const std::bad_function_call& e) {
            setErrorWithNote(PyExc_RuntimeError, e.what(), kNoMetricNote);
        } catch (const MetricResultError& e) {
            setErrorWithNote(PyExc_RuntimeError, e.what(), resultNote(e));
        }
    });
}

void rethrowWithNote(const std::string& note) {
    try {
        throw;
    } catch (py::error_already_set& e) {
        addNote(e.value(), note);
        throw;
    } catch (...) {
        // Sets Python's error indicator from the C++ exception being handled; constructing
        // error_already_set below takes that error over and clears the indicator, and fails if
        // none is set.
        py::detail::try_translate_exceptions();
    }
    py::error_already_set translated;
    addNote(translated.value(), note);
    throw translated;
}
