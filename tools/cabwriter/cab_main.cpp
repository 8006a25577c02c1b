// tarvel-cab: writes a cabinet of one folder from the files given.
#include <cstdio>
#include <exception>

#include "cab_options.h"
#include "file_entries.h"
#include "make_cabinet.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const std::string& argument : arguments) {
    if (argument == "-h" || argument == "--help") {
      std::fputs(cab::kUsage, stdout);
      return 0;
    }
  }
  try {
    const cab::Options options = cab::ParseOptions(arguments);
    const cab::CabinetPlan plan = cab::PlanCabinet(options);
    cab::WriteFileAtomically(options.output,
                             [&](cab::ByteSink& out) { cab::WriteCabinet(plan, out); });
  } catch (const cab::UsageError& error) {
    std::fprintf(stderr, "tarvel-cab: %s\n%s", error.what(), cab::kUsage);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarvel-cab: %s\n", error.what());
    return 1;
  }
  return 0;
}
