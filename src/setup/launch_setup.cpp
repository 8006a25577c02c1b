#include "setup/launch_setup.h"

// NOT YET BUILT: placeholder until setup invocation lands.
ExitOutcome LaunchSetup(const LaunchOptions&, const PathBuffer&, const PathBuffer&) {
  return MakeOutcome(ExitCode::SetupLaunchFailed);
}
