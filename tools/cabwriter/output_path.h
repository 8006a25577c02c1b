// OUT, checked before anything is read or written: resolved through
// symbolic links, refused when it exists and is not a regular file (a
// directory, a device node, a FIFO, /dev/stdout), and refused when it is the
// same file (device and inode) as one of the inputs or as the writer's own
// program, or when it is among the files TARVEL_CAB_PROTECTED lists (the
// release tools' own, named by tools/cab), which writing it would destroy.
#pragma once

#include <string>
#include <vector>

namespace cab {

struct OutputPath {
  std::string given;      // as the user wrote it, for messages
  std::string resolved;   // what the finished cabinet is renamed onto
  std::string directory;  // where its temporary is made (same file system)
};

// Throws InputError with the reason.
OutputPath CheckOutputPath(const std::string& given, const std::vector<std::string>& inputs);

// Why the file with mode `mode` is not a regular file ("it is a FIFO ...").
std::string NotRegularReason(unsigned mode);

}  // namespace cab
