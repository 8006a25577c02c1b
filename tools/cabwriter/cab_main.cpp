// tarvel-cab: writes a cabinet of one folder from the files given.
#include <cstdio>
#include <exception>

#include "cab_options.h"
#include "file_entries.h"
#include "make_cabinet.h"
#include "output_path.h"
#include "temporary_file.h"

int main(int argc, char** argv) {
  cab::InstallStopSignals();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const std::string& argument : arguments) {
    if (argument == "-h" || argument == "--help") {
      std::fputs(cab::kUsage, stdout);
      return 0;
    }
  }
  try {
    const cab::Options options = cab::ParseOptions(arguments);
    // Checked before the (possibly long) compression.
    const cab::OutputPath output = cab::CheckOutputPath(options.output, options.files);
    cab::WriteFileAtomically(output, cab::MakeCabinet(options));
  } catch (const cab::UsageError& error) {
    std::fprintf(stderr, "tarvel-cab: %s\n%s", error.what(), cab::kUsage);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarvel-cab: %s\n", error.what());
    return 1;
  }
  return 0;
}
