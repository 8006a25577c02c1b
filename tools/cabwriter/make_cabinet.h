// From the command line's files to the cabinet's bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "cab_options.h"
#include "output_path.h"

namespace cab {

// Throws InputError for unreadable files, bad names and a folder past the
// format's limits.
std::vector<uint8_t> MakeCabinet(const Options& options);

// Writes `bytes` to a temporary file beside OUT and renames it into place,
// so OUT holds either nothing new or the whole cabinet; a stopping signal
// removes the temporary (temporary_file.h).
void WriteFileAtomically(const OutputPath& output, const std::vector<uint8_t>& bytes);

}  // namespace cab
