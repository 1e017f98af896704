#include "numbered_points.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "compiled_work.hpp"
#include "error_notes.hpp"

namespace {

constexpr std::uint64_t kLargestNumber = std::numeric_limits<unsigned int>::max();

using Number = std::optional<unsigned int>;

Number numberIfHeld(std::uint64_t value) {
    if (value > kLargestNumber) return std::nullopt;
    return static_cast<unsigned int>(value);
}

Number numberIfHeld(std::int64_t value) {
    if (value < 0) return std::nullopt;
    return numberIfHeld(static_cast<std::uint64_t>(value));
}

// A Python int as a point number; a negative or too large one has none.
Number numberOfInt(const py::handle& integer) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer.ptr());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // OverflowError: below zero or past 64 bits.
        PyErr_Clear();
        return std::nullopt;
    }
    return numberIfHeld(static_cast<std::uint64_t>(value));
}

std::string typeName(const py::handle& obj) { return py::str(py::type::of(obj).attr("__name__")); }

// Whether obj is a bool, Python's or NumPy's: an int by type, but a mask's
// value, never a point number.
bool isBool(const py::handle& obj, const py::handle& numpyBool) {
    return PyBool_Check(obj.ptr()) || PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(numpyBool.ptr()));
}

// One element of a sequence or object array: an integer, or an object with
// __index__, but no bool.
Number numberOfElement(const py::handle& element, const py::handle& numpyBool) {
    if (isBool(element, numpyBool)) throw py::type_error("remove_numbers takes integer point numbers, not bool.");
    PyObject* integer = PyNumber_Index(element.ptr());
    if (integer == nullptr) {
        PyErr_Clear();
        throw py::type_error("remove_numbers takes integer point numbers, not " + typeName(element) + ".");
    }
    return numberOfInt(py::reinterpret_steal<py::object>(integer));
}

template <typename Value>
void appendNumbers(const py::array& given, std::vector<Number>& out) {
    const auto values = py::array_t<Value, py::array::c_style | py::array::forcecast>::ensure(given);
    const Value* data = values.data();
    for (py::ssize_t i = 0; i < values.size(); ++i) out.push_back(numberIfHeld(data[i]));
}

// The numbers of an array of any integer dtype, or of Python objects with
// __index__, in C order. A mask (bool) or float array is refused: removal
// acts on exactly the numbers it is given.
std::vector<Number> numbersOf(const py::array& given, const py::handle& numpyBool) {
    std::vector<Number> numbers;
    numbers.reserve(static_cast<std::size_t>(given.size()));
    if (given.size() == 0) return numbers;
    const char kind = given.dtype().kind();
    if (kind == 'i') {
        appendNumbers<std::int64_t>(given, numbers);
    } else if (kind == 'u') {
        appendNumbers<std::uint64_t>(given, numbers);
    } else if (kind == 'O') {
        for (const py::handle element : given.attr("ravel")())
            numbers.push_back(numberOfElement(element, numpyBool));
    } else {
        throw py::type_error("remove_numbers takes integer point numbers, not an array of dtype " +
                             std::string(py::str(given.dtype())) + ".");
    }
    return numbers;
}

std::string removedSoFar(std::size_t handled, std::size_t removed) {
    return "remove_numbers stopped at position " + std::to_string(handled) + ": the numbers before it were handled (" +
           std::to_string(removed) + " removed), the rest were not.";
}

// The numbers as an array: an array as it is; anything else (a list, a
// tuple, a range) as an object array of its own elements, nested sequences
// giving its shape, so that each element is judged by itself rather than
// through the dtype NumPy would guess for all of them (a bool among ints, or
// an int past 64 bits, would change it).
py::array numbersArray(const py::module_& numpy, const py::object& numbers) {
    if (py::isinstance<py::array>(numbers)) return numbers;
    return numpy.attr("asarray")(numbers, py::arg("dtype") = "object");
}

}  // namespace

py::array removeNumbers(GuardedIndex& self, const py::object& numbers) {
    const py::module_ numpy = py::module_::import("numpy");
    const py::array given = numbersArray(numpy, numbers);
    if (given.ndim() == 0)
        throw py::type_error("remove_numbers takes a sequence or array of point numbers, not " + typeName(numbers) +
                             ".");
    const std::vector<Number> wanted = numbersOf(given, numpy.attr("bool_"));
    std::vector<char> flags(wanted.size(), 0);
    {
        Scope scope(self.guard);
        std::size_t removed = 0;
        std::size_t i = 0;
        try {
            // The whole batch without the interpreter lock, as one remove
            // has it; the note is written once the lock is back.
            CompiledWork work(self.compiledMetric);
            for (; i < wanted.size(); ++i) {
                const PointPtr point = wanted[i] ? self.pointNumbers.pointOf(*wanted[i]) : PointPtr();
                flags[i] = self.remove(point);
                removed += flags[i];
                work.yieldToWriters();
            }
        } catch (...) {
            rethrowWithNote(removedSoFar(i, removed));
        }
    }
    std::vector<py::ssize_t> shape(given.shape(), given.shape() + given.ndim());
    py::array_t<bool> result(shape);
    bool* out = result.mutable_data();
    for (std::size_t i = 0; i < flags.size(); ++i) out[i] = flags[i] != 0;
    return result;
}

namespace {

// The point number equal to obj: an integer's own value, or, for another
// number (a float, a Fraction), the integer it equals, as a dict would match
// it. Anything else has none.
Number numberEqualTo(const py::object& obj) {
    if (PyIndex_Check(obj.ptr())) {
        if (PyObject* integer = PyNumber_Index(obj.ptr())) return numberOfInt(py::reinterpret_steal<py::object>(integer));
        PyErr_Clear();
    }
    if (!PyNumber_Check(obj.ptr())) return std::nullopt;
    PyObject* truncated = PyNumber_Long(obj.ptr());
    if (truncated == nullptr) {
        // NaN, an infinity, a complex number.
        PyErr_Clear();
        return std::nullopt;
    }
    const auto integer = py::reinterpret_steal<py::object>(truncated);
    const int equal = PyObject_RichCompareBool(obj.ptr(), integer.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1 ? numberOfInt(integer) : std::nullopt;
}

}  // namespace

bool containsNumber(GuardedIndex& self, const py::object& number) {
    const Number wanted = numberEqualTo(number);
    if (!wanted) return false;
    Scope scope(self.guard, CallGuard::ReadsOnly);
    const PointPtr point = self.pointNumbers.pointOf(*wanted);
    return self.holdsLiveEntry(point);
}
