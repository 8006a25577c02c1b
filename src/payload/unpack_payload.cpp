#include "payload/unpack_payload.h"

// NOT YET BUILT: placeholder until the payload lands.
ExitOutcome UnpackPayload(const LaunchOptions&, HMODULE, const PathBuffer&, PathBuffer&,
                          PathBuffer&) {
  return MakeOutcome(ExitCode::ArchiveExtractionFailed);
}
