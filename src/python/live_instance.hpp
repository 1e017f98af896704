#pragma once

#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

// __init__ and __setstate__ set up an instance that holds no object yet. On
// one that holds an object already the binding library skips them without a
// word (the object cannot be replaced in place), which would leave a caller
// who meant to reset the instance with its old content and no error.
namespace live_instance {

inline bool holdsObject(const py::handle& self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    return inst->get_value_and_holder().holder_constructed();
}

// The binding library's record of a function it made.
inline py::detail::function_record* recordOf(const py::cpp_function& f) {
    const py::handle function = py::detail::get_function(f);
    const py::handle self = function ? PyCFunction_GET_SELF(function.ptr()) : py::handle();
    if (!self || !py::isinstance<py::capsule>(self)) throw std::logic_error("not a bound function");
    const auto capsule = py::reinterpret_borrow<py::capsule>(self);
    if (!py::detail::is_function_record_capsule(capsule)) throw std::logic_error("not a bound function");
    return capsule.get_pointer<py::detail::function_record>();
}

// Wraps the class's `method` (__init__ or __setstate__) so that calling it on
// an instance that holds an object raises RuntimeError; it keeps its
// docstring, signatures included.
template <typename Class, typename... Options>
void refuseOnLiveInstances(py::class_<Class, Options...>& cls, const char* method) {
    const py::object original = cls.attr(method);
    const std::string doc = py::cast<std::string>(original.attr("__doc__"));
    py::options options;
    options.disable_function_signatures();
    py::cpp_function wrapper(
        [original](const py::object& self, const py::args& args, const py::kwargs& kwargs) {
            if (holdsObject(self))
                throw std::runtime_error(std::string("This ") + Py_TYPE(self.ptr())->tp_name +
                                         " object is initialised already: __init__ and __setstate__ only set up "
                                         "a new one.");
            return original(self, *args, **kwargs);
        },
        py::name(method), py::is_method(cls), py::doc(doc.c_str()), py::detail::is_new_style_constructor());
    // The library takes a function of either name for a constructor (made
    // new-style above, so as not to be warned of as an old-style one), and
    // skips constructors on an instance that holds an object before they
    // run: this one is a plain method, which looks first and then hands its
    // arguments to the constructor.
    py::detail::function_record* record = recordOf(wrapper);
    record->is_constructor = false;
    record->is_new_style_constructor = false;
    py::setattr(cls, method, wrapper);
}

}  // namespace live_instance
