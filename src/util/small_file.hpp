// Reading a small file whole: the reader lives in the library shared with the
// add-ons, which read the stems cache with it too.
#pragma once

#include "quelp_shared/small_file.hpp"

namespace quelp::files {

using quelp_shared::FileError;
using quelp_shared::not_regular;
using quelp_shared::open_failure;
using quelp_shared::read_small_file;
using quelp_shared::read_small_file_or_error;
using quelp_shared::shown_size;
using quelp_shared::SmallFileWhere;

}  // namespace quelp::files
