#pragma once

#include <string>

#include <pybind11/pybind11.h>

// A file name argument: whatever a std::string argument takes (str, bytes),
// or an os.PathLike whose __fspath__ gives one.
struct FileName {
    std::string path;
};

namespace pybind11 {
namespace detail {

template <>
struct type_caster<FileName> {
    PYBIND11_TYPE_CASTER(FileName, const_name("str | os.PathLike[str]"));

    bool load(handle src, bool convert) {
        if (loadString(src, convert)) return true;
        if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr())) return false;
        PyObject* path = PyOS_FSPath(src.ptr());
        if (path == nullptr) {
            PyErr_Clear();
            return false;
        }
        return loadString(reinterpret_steal<object>(path), convert);
    }

    static handle cast(const FileName& name, return_value_policy policy, handle parent) {
        return make_caster<std::string>::cast(name.path, policy, parent);
    }

private:
    bool loadString(handle src, bool convert) {
        make_caster<std::string> text;
        if (!text.load(src, convert)) return false;
        value.path = cast_op<std::string&&>(std::move(text));
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
