#include "system_hooks.h"

#include <memory>

#include "hook_support.h"
#include "payload/import_patch.h"

namespace sweep {

bool InstallSystemHooks(std::vector<std::string>& missing) {
  static std::vector<std::unique_ptr<test::ScopedImportPatch>> patches;
  if (!patches.empty()) return true;
  std::vector<HookEntry> hooks;
  AddFileHooks(hooks);
  AddProcessHooks(hooks);
  AddAdvapiHooks(hooks);
  AddLibraryHooks(hooks);
  for (const HookEntry& entry : hooks) {
    auto patch = std::make_unique<test::ScopedImportPatch>(entry.dll, entry.function, entry.hook);
    if (!patch->patched()) {
      missing.push_back(entry.function);
      continue;
    }
    *entry.real = patch->original();
    patches.push_back(std::move(patch));
  }
  return missing.empty();
}

std::vector<Injection> InjectionsFor(const CallRecord& call, bool first_order) {
  const std::string& function = call.function;
  std::vector<Injection> ways = {Injection::Fail};
  if (function == "WriteFile") ways.insert(ways.end(), {Injection::Short, Injection::Zero});
  if (function == "ReadFile") ways.push_back(Injection::Short);
  if (function == "CreateProcessW") {
    ways.insert(ways.end(), {Injection::NotFound, Injection::PathNotFound});
  }
  if (function == "RegQueryValueExW") ways.push_back(Injection::NotFound);
  if (function == "CreateFileW") {
    // A file that is already there matters only to a creation that wants a
    // new one; another holder, to an open that asks to delete (the purge's
    // hold, which a live run's hold refuses).
    if (call.variant.compare(0, 3, "new") == 0) ways.push_back(Injection::Exists);
    if (call.variant == "existing delete") ways.push_back(Injection::Sharing);
  }
  if (first_order && (function == "WriteFile" || function == "CreateDirectoryW")) {
    ways.push_back(Injection::Onward);
  }
  return ways;
}

}  // namespace sweep
