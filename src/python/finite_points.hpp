#pragma once

#include <string>
#include <vector>

#include "guarded_index.hpp"
#include "index/point.hpp"

// Under a ready-made metric of coordinates (see isReadyMetricOfCoordinates)
// a NaN or infinite coordinate makes every bound the search prunes by
// meaningless, so the points given are refused before
// anything is stored or searched: ValueError naming `argument[row][column]`
// (or `argument[column]` for one point). Python and user compiled metrics see
// what they are given. Once per given point, never per distance.
void requireFiniteUnderReadyMetric(const GuardedIndex& index, const PointPtr& point, const std::string& argument);
void requireFiniteUnderReadyMetric(const GuardedIndex& index, const std::vector<PointPtr>& points,
                                   const std::string& argument);
