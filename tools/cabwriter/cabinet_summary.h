// The summary tarvel-cab prints on success, one "key: value" a line, as the
// other release tools print theirs: where the cabinet went, its size, its
// SHA-256 and the method.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cab_options.h"

namespace cab {

std::string MethodText(const Method& method);
std::string Summary(const Options& options, const std::vector<uint8_t>& cabinet);

}  // namespace cab
