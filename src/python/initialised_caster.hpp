#pragma once

#include <string>

#include <pybind11/pybind11.h>

// Casters for the module's classes that refuse an instance holding no object.
// `Cls.__new__(Cls)` (and a pickle whose state is never set) makes an
// instance whose __init__ never ran; the binding library's own caster would
// hand the methods fresh uninitialised memory in its place. Each class whose
// methods take it by reference must specialise type_caster with
// InitialisedCaster in a header every translation unit converting it sees.
namespace pybind11 {
namespace detail {

[[noreturn]] inline void throwUninitialised(const value_and_holder& v_h) {
    const char* name = Py_TYPE(reinterpret_cast<PyObject*>(v_h.inst))->tp_name;
    throw type_error(std::string("This ") + name +
                     " object was never initialised: it was made by __new__ without __init__.");
}

// For classes passed by reference (or pointer) to their methods.
template <typename T>
class InitialisedCaster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        return type_caster_generic::load_impl<InitialisedCaster<T>>(src, convert);
    }

    void load_value(value_and_holder&& v_h) {
        if (!v_h.holder_constructed()) throwUninitialised(v_h);
        this->value = v_h.value_ptr();
    }
};

// For a holder passed by value: the library's holder caster already refuses
// an instance without holder, but with a message about C++ types.
template <typename T, typename Holder>
class InitialisedHolderCaster : public copyable_holder_caster<T, Holder> {
public:
    bool load(handle src, bool convert) {
        return type_caster_generic::load_impl<InitialisedHolderCaster<T, Holder>>(src, convert);
    }

    void load_value(value_and_holder&& v_h) {
        if (!v_h.holder_constructed()) throwUninitialised(v_h);
        copyable_holder_caster<T, Holder>::load_value(std::move(v_h));
    }

private:
    friend class type_caster_generic;
};

}  // namespace detail
}  // namespace pybind11
