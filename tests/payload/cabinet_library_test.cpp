// Where the cabinet library comes from. These tests watch LoadLibraryExW
// through the program's import table, so each needs a process in which no
// expansion has loaded the library yet; CTest runs every test in a process
// of its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cabinet_fixtures.h"
#include "import_patch.h"
#include "payload/cabinet_expansion.h"
#include "support/test_support.h"

namespace {

using test::CabinetPath;
using test::ScratchDirectory;

struct LoadCall {
  std::wstring path;
  DWORD flags;
};

std::vector<LoadCall> load_calls;
int loads_to_refuse = 0;
decltype(&LoadLibraryExW) real_load = nullptr;

HMODULE WINAPI WatchedLoad(LPCWSTR path, HANDLE file, DWORD flags) {
  load_calls.push_back({path, flags});
  if (loads_to_refuse > 0) {
    --loads_to_refuse;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return real_load(path, file, flags);
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& unit : text) unit = towlower(unit);
  return text;
}

class CabinetLibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    if (GetModuleHandleW(L"cabinet.dll") != nullptr) {
      GTEST_SKIP() << "the cabinet library is loaded already; run this test in a process "
                      "of its own";
    }
    load_calls.clear();
    loads_to_refuse = 0;
    real_load = reinterpret_cast<decltype(&LoadLibraryExW)>(patch_.original());
    ASSERT_TRUE(patch_.patched());

    wchar_t system_dir[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system_dir, MAX_PATH), 0u);
    system_path_ = Lower(std::wstring(system_dir) + L"\\cabinet.dll");
    destination_ = scratch_ / L"setup.exe";
  }

  // The environment that an attacker starting the stub could choose: a
  // WINDIR and SYSTEMROOT with a cabinet.dll of theirs.
  void PlantEnvironment() {
    const std::wstring planted = scratch_ / L"planted";
    CreateDirectoryW(planted.c_str(), nullptr);
    CreateDirectoryW((planted + L"\\system32").c_str(), nullptr);
    CopyFileW(system_path_.c_str(), (planted + L"\\system32\\cabinet.dll").c_str(), FALSE);
    SetEnvironmentVariableW(L"WINDIR", planted.c_str());
    SetEnvironmentVariableW(L"SYSTEMROOT", planted.c_str());
  }

  bool Expand() {
    return ExpandCabinet(CabinetPath(L"single_mszip").c_str(), destination_.c_str());
  }

  std::vector<std::wstring> Paths() const {
    std::vector<std::wstring> paths;
    for (const LoadCall& call : load_calls) paths.push_back(Lower(call.path));
    return paths;
  }

  test::ScopedImportPatch patch_{"kernel32.dll", "LoadLibraryExW",
                                 reinterpret_cast<void*>(&WatchedLoad)};
  ScratchDirectory scratch_;
  std::wstring system_path_;
  std::wstring destination_;
  const std::wstring fixed_path_ = L"c:\\windows\\system32\\cabinet.dll";
};

TEST_F(CabinetLibraryTest, LoadsFromTheSystemDirectoryWhateverTheEnvironment) {
  PlantEnvironment();
  EXPECT_TRUE(Expand());
  EXPECT_EQ(Paths(), std::vector<std::wstring>{system_path_});
  ASSERT_EQ(load_calls.size(), 1u);
  EXPECT_EQ(load_calls[0].flags, static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));

  // Loaded once for the process.
  EXPECT_TRUE(Expand());
  EXPECT_EQ(load_calls.size(), 1u);
}

TEST_F(CabinetLibraryTest, FallsBackToTheFixedPath) {
  PlantEnvironment();
  loads_to_refuse = 1;
  EXPECT_TRUE(Expand());
  EXPECT_EQ(Paths(), (std::vector<std::wstring>{system_path_, fixed_path_}));
  EXPECT_EQ(load_calls.back().flags, static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
}

TEST_F(CabinetLibraryTest, LaterCallRetriesWhileNothingLoaded) {
  loads_to_refuse = 4;
  EXPECT_FALSE(Expand());
  EXPECT_FALSE(test::FileExists(destination_));
  EXPECT_EQ(Paths(), (std::vector<std::wstring>{system_path_, fixed_path_}));
  EXPECT_FALSE(Expand());
  EXPECT_EQ(load_calls.size(), 4u) << "the second call tries both paths again";

  // Once the library can be loaded, the next call loads it and expands.
  EXPECT_TRUE(Expand());
  EXPECT_EQ(load_calls.size(), 5u);
  EXPECT_EQ(Paths().back(), system_path_);
}

}  // namespace
