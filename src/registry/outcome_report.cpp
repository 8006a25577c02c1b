#include "registry/outcome_report.h"

// NOT YET BUILT: placeholder until the client-state registry lands.
void AppendFullSuffix(const LaunchOptions&) {}
void ReportInstallOutcome(const LaunchOptions&, ExitOutcome) {}
