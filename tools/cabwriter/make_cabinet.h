// From the command line's files to the cabinet's bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "cab_options.h"
#include "cabinet_writer.h"
#include "folder_reader.h"
#include "output_path.h"

namespace cab {

// What the cabinet will hold, known before its data is read.
struct CabinetPlan {
  Method method;
  std::vector<InputFile> inputs;
  std::vector<FileEntry> entries;
  uint64_t folder_size = 0;
};

// Lists the files and checks their names and sizes: all that can be refused
// before a byte is written. Throws InputError for unreadable files, bad
// names and a folder past the format's limits.
CabinetPlan PlanCabinet(const Options& options);

// Reads the files and writes the cabinet to `out`, a piece at a time.
// Throws InputError when a file cannot be read or has changed size since it
// was listed.
void WriteCabinet(const CabinetPlan& plan, ByteSink& out);

// Both, in memory.
std::vector<uint8_t> MakeCabinet(const Options& options);

// Has `fill` write the file's contents to a temporary file beside OUT,
// which is renamed into place once whole, so OUT holds either nothing new
// or the whole cabinet. When `fill` throws, or a stopping signal arrives
// (temporary_file.h), the temporary file is removed and OUT is left as it was.
// `finished`, when given, reads the whole temporary (its descriptor) before
// it becomes OUT, so what it learns is this run's file even when another
// replaces OUT at once.
void WriteFileAtomically(const OutputPath& output, const std::function<void(ByteSink&)>& fill,
                         const std::function<void(int)>& finished = nullptr);

}  // namespace cab
