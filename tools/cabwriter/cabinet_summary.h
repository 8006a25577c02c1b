// The summary tarvel-cab prints on success, one "key: value" a line, as the
// other release tools print theirs: where the cabinet went, its size, its
// SHA-256 and the method.
#pragma once

#include <string>

#include "cab_options.h"

namespace cab {

std::string MethodText(const Method& method);

// Reads the cabinet written for options.output back from `fd` (its
// temporary, from the start) for its size and digest. Throws InputError
// when it cannot be read.
std::string Summary(const Options& options, int fd);

}  // namespace cab
