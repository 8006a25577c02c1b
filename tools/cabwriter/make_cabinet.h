// From the command line's files to the cabinet's bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "cab_options.h"

namespace cab {

// Throws InputError for unreadable files, bad names and a folder past the
// format's limits.
std::vector<uint8_t> MakeCabinet(const Options& options);

// Writes `bytes` to a temporary file beside `path` and renames it into
// place, so `path` holds either nothing new or the whole cabinet.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace cab
