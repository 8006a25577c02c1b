// A progress line on stderr for a long compression: shown only when stderr
// is a terminal and the work has run for a second, redrawn at most four
// times a second, and cleared when the work ends, so scripts, logs and quick
// runs never see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "byte_source.h"

namespace cab {

class ProgressLine {
 public:
  ProgressLine(std::string what, uint64_t total);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Update(uint64_t done);
  // Clears the line, if one was drawn.
  void Clear();

 private:
  void Draw(const std::string& text);

  std::string what_;
  uint64_t total_;
  bool enabled_;
  std::chrono::steady_clock::time_point next_draw_;
  size_t drawn_ = 0;  // characters on the line now
};

// The folder as a compressor reads it, counted on a progress line: the
// compressors read only a little ahead of what they have parsed.
class MeteredSource final : public ByteSource {
 public:
  MeteredSource(ByteSource& inner, ProgressLine& line) : inner_(inner), line_(line) {}
  uint64_t size() const override { return inner_.size(); }
  void Read(uint8_t* out, size_t count) override {
    inner_.Read(out, count);
    done_ += count;
    line_.Update(done_);
  }

 private:
  ByteSource& inner_;
  ProgressLine& line_;
  uint64_t done_ = 0;
};

}  // namespace cab
