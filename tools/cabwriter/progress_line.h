// A progress line on stderr for a long compression: shown only when stderr
// is a terminal and the work has run for a second, redrawn at most four
// times a second, and cleared when the work ends, so scripts, logs and quick
// runs never see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace cab {

// Called with the bytes of input done so far.
using ProgressCallback = std::function<void(uint64_t done)>;

class ProgressLine {
 public:
  ProgressLine(std::string what, uint64_t total);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Update(uint64_t done);
  // Clears the line, if one was drawn.
  void Clear();
  ProgressCallback Callback() {
    return [this](uint64_t done) { Update(done); };
  }

 private:
  void Draw(const std::string& text);

  std::string what_;
  uint64_t total_;
  bool enabled_;
  std::chrono::steady_clock::time_point next_draw_;
  size_t drawn_ = 0;  // characters on the line now
};

}  // namespace cab
