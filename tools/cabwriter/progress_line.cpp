#include "progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "shown_text.h"

namespace cab {
namespace {

constexpr auto kShowAfter = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
constexpr uint64_t kMebibyte = uint64_t{1} << 20;
constexpr size_t kDefaultWidth = 80;

size_t TerminalWidth() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultWidth;
}

}  // namespace

ProgressLine::ProgressLine(std::string what, uint64_t total)
    : what_(ShownText(what)),  // names a file the user gave
      total_(total),
      enabled_(isatty(STDERR_FILENO) == 1),
      next_draw_(std::chrono::steady_clock::now() + kShowAfter) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Update(uint64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_draw_) return;
  next_draw_ = now + kRedrawEvery;
  std::string text = what_ + ": " + std::to_string(done / kMebibyte) + " of " +
                     std::to_string(total_ / kMebibyte) + " MiB";
  if (total_ > 0) text += " (" + std::to_string(done * 100 / total_) + "%)";
  Draw(text);
}

void ProgressLine::Clear() {
  if (drawn_ == 0) return;
  Draw("");
}

void ProgressLine::Draw(const std::string& text) {
  // Kept to one terminal line, so the carriage return reaches its start.
  const std::string shown = text.substr(0, TerminalWidth() - 1);
  std::string line = "\r" + shown;
  if (drawn_ > shown.size()) line += std::string(drawn_ - shown.size(), ' ');
  if (shown.empty()) line += "\r";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = shown.size();
}

}  // namespace cab
