#include <pybind11/pybind11.h>

#include "error_notes.hpp"
#include "fork_handlers.hpp"
#include "index_binding.hpp"
#include "interpreter_exit.hpp"
#include "metric_binding.hpp"
#include "vector_binding.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_nearix, m) {
    // Vector first: the index's signatures render the point type by its name.
    registerVector(m);
    registerIndex(m);
    registerMetrics(m);
    registerErrorNotes();
    installForkHandlers();
    installExitHook();
}
