#pragma once

#include <pybind11/pybind11.h>

#include "index/point.hpp"
#include "initialised_caster.hpp"

// PointPtr is Vector's holder. Its count lives in the point, so a holder can
// always be made again from the bare point (pybind11 does that when it wraps
// a point a handle already names). A Vector made by __new__ alone holds no
// point and is refused. Every translation unit that converts points must see
// these declarations.
namespace pybind11 {
namespace detail {
template <>
struct always_construct_holder<PointPtr> : always_construct_holder<void, true> {};
template <>
class type_caster<Point> : public InitialisedCaster<Point> {};
template <>
class type_caster<PointPtr> : public InitialisedHolderCaster<Point, PointPtr> {};
}  // namespace detail
}  // namespace pybind11
