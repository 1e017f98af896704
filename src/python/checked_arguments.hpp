#pragma once

#include <cstddef>
#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Arguments of the added methods that are checked as they are converted: a
// value the plain conversion refuses raises a short error naming the
// argument, instead of the binding library's "incompatible function
// arguments" with every argument (a whole array) printed. What the plain
// conversion accepts is accepted exactly as before, and the signature renders
// the same (`k: int = 1`, `return_distance: bool = True`).
//
// `Name` is a tag type with `static constexpr const char* text`, the
// parameter's name.

// A count: a Python int (or an object with __index__) from 0 to 2**64 - 1.
template <typename Name>
struct Count {
    std::size_t value;
};

// A flag, converted as a bool parameter converts it (True, False, None, or
// an object whose truth is defined, such as an int).
template <typename Name>
struct Flag {
    bool value;
};

namespace pybind11::detail {

inline std::string typeNameOf(handle src) { return Py_TYPE(src.ptr())->tp_name; }

template <typename Name>
struct type_caster<Count<Name>> {
    PYBIND11_TYPE_CASTER(Count<Name>, const_name("int"));

    bool load(handle src, bool convert) {
        make_caster<std::size_t> plain;
        if (plain.load(src, convert)) {
            value.value = cast_op<std::size_t>(plain);
            return true;
        }
        if (!convert) return false;  // an overload may still take it
        if (!PyLong_Check(src.ptr()) && !PyIndex_Check(src.ptr()))
            throw type_error(std::string(Name::text) + " must be an integer, got " + typeNameOf(src));
        const std::string given = str(src);
        if (!given.empty() && given[0] == '-')
            throw value_error(std::string(Name::text) + " must be at least 0, got " + given);
        throw value_error(std::string(Name::text) + " must be less than 2**64, got " + given);
    }

    static handle cast(const Count<Name>& count, return_value_policy, handle) {
        return PyLong_FromSize_t(count.value);
    }
};

template <typename Name>
struct type_caster<Flag<Name>> {
    PYBIND11_TYPE_CASTER(Flag<Name>, const_name("bool"));

    bool load(handle src, bool convert) {
        make_caster<bool> plain;
        if (plain.load(src, convert)) {
            value.value = cast_op<bool>(plain);
            return true;
        }
        if (!convert) return false;
        throw type_error(std::string(Name::text) + " must be a bool, got " + typeNameOf(src));
    }

    static handle cast(const Flag<Name>& flag, return_value_policy, handle) {
        return handle(flag.value ? Py_True : Py_False).inc_ref();
    }
};

}  // namespace pybind11::detail
