#pragma once

#include <tuple>

#include <pybind11/pybind11.h>

// The constructor's parameters, in order: the C++ type the binding takes,
// the keyword and the default. The binding's constructor and its keywords
// come from this one list; the Python wrappers read them back from the
// rendered signature, and the tests hold the repr (IndexParameters'
// fields), the stub and the class docstring to it. A new parameter is one
// line here, beside its member of IndexParameters.
#define NEARIX_INDEX_PARAMETERS(X)         \
    X(unsigned, degree, 8)                 \
    X(unsigned, min_degree, 4)             \
    X(unsigned, max_degree, 12)            \
    X(unsigned, max_num_pts_per_leaf, 50)  \
    X(unsigned, removed_cache_size, 500)   \
    X(bool, rebalancing, false)            \
    X(bool, incremental_removal, false)    \
    X(unsigned, pivot_distances, 0)

namespace index_keywords {

// The list's types, after a first element that only lets every one of them
// be written with a leading comma.
struct First {};
#define NEARIX_TYPE_AFTER_COMMA(type, keyword, value) , type
using Types = std::tuple<First NEARIX_INDEX_PARAMETERS(NEARIX_TYPE_AFTER_COMMA)>;
#undef NEARIX_TYPE_AFTER_COMMA

template <typename List>
struct Init;
template <typename... Args>
struct Init<std::tuple<First, Args...>> {
    static auto make() { return pybind11::init<Args...>(); }
};

}  // namespace index_keywords

// py::init taking the list's types, in order.
inline auto indexInit() { return index_keywords::Init<index_keywords::Types>::make(); }

// `, py::arg("keyword") = value` for each parameter, after indexInit().
#define NEARIX_KEYWORD_AFTER_COMMA(type, keyword, value) , pybind11::arg(#keyword) = value
#define NEARIX_INDEX_KEYWORDS NEARIX_INDEX_PARAMETERS(NEARIX_KEYWORD_AFTER_COMMA)
