#pragma once

// The cabinets that make_cabinets.py writes into bin/fixtures/cabinets at
// build time: NAME.cab, and NAME.expected beside those that expand.

#include <optional>
#include <string>

#include "support/test_support.h"

namespace test {

inline std::wstring CabinetPath(const std::wstring& name) {
  return FixturePath(L"cabinets\\" + name + L".cab");
}

inline std::optional<std::string> ExpectedContent(const std::wstring& name) {
  return ReadFileBytes(FixturePath(L"cabinets\\" + name + L".expected"));
}

}  // namespace test
