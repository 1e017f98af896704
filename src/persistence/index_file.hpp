#pragma once

// The index text file: nnds::saveIndex writes an index to it and
// nnds::loadIndex reads it back.

#include "persistence/index_file_reader.hpp"
#include "persistence/index_file_writer.hpp"
