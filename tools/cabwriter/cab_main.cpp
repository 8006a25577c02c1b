// tarvel-cab: writes a cabinet of one folder from the files given.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "cab_options.h"
#include "cabinet_summary.h"
#include "file_entries.h"
#include "make_cabinet.h"
#include "output_path.h"
#include "shown_text.h"
#include "temporary_file.h"
#include "version.h"

namespace {

// Help or the version on stdout; exit status 1, saying why, when stdout
// (full, closed, a pipe nobody reads) takes none of it.
int WriteOut(const std::string& text, bool stdout_closed) {
  if (!stdout_closed && std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) {
    return cab::kExitSuccess;
  }
  std::fprintf(stderr, "tarvel-cab: cannot write to stdout: %s\n",
               stdout_closed ? "stdout is closed" : std::strerror(errno));
  std::freopen("/dev/null", "w", stdout);  // nothing left to flush at exit
  return cab::kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  const bool stdout_closed = cab::GuardStandardDescriptors();
  cab::InstallStopSignals();
  // Past a file-size limit a write fails with EFBIG, which names OUT,
  // instead of the writer dying of SIGXFSZ without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // The name it was called by (tools/cab passes its own), for usage lines.
  const std::string program = argc > 0 && argv[0][0] != '\0' ? argv[0] : "tarvel-cab";
  std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    const cab::Options options = cab::ParseOptions(arguments);
    switch (options.request) {
      case cab::Options::Request::kHelp:
        return WriteOut(cab::Help(program), stdout_closed);
      case cab::Options::Request::kVersion:
        return WriteOut(program + " " + STUB_VERSION_TEXT + "\n", stdout_closed);
      case cab::Options::Request::kWrite:
        break;
    }
    // OUT is checked before any input is read.
    const cab::OutputPath output = cab::CheckOutputPath(options.output, options.files);
    const cab::CabinetPlan plan = cab::PlanCabinet(options);
    std::string summary;
    cab::WriteFileAtomically(
        output, [&](cab::ByteSink& out) { cab::WriteCabinet(plan, out); },
        [&](int fd) {
          if (!options.quiet) summary = cab::Summary(options, fd);
        });
    // OUT is in place: a summary that cannot be written is a warning.
    if (!summary.empty() && (stdout_closed || std::fputs(summary.c_str(), stdout) < 0 ||
                             std::fflush(stdout) != 0)) {
      std::fprintf(stderr, "tarvel-cab: warning: the summary could not be written (%s); %s was "
                   "written\n", stdout_closed ? "stdout is closed" : std::strerror(errno),
                   cab::ShownText(options.output).c_str());
      std::freopen("/dev/null", "w", stdout);  // nothing left to flush at exit
    }
  } catch (const cab::UsageError& error) {
    const std::string shown_program = cab::ShownText(program);
    std::fprintf(stderr, "tarvel-cab: %s\n%s(%s --help lists every option)\n",
                 cab::ShownText(error.what()).c_str(), cab::UsageLine(shown_program).c_str(),
                 shown_program.c_str());
    return cab::kExitUsage;
  } catch (const std::exception& error) {
    // Messages name the paths given, shown escaped.
    std::fprintf(stderr, "tarvel-cab: %s\n", cab::ShownText(error.what()).c_str());
    return cab::kExitFailed;
  }
  return cab::kExitSuccess;
}
