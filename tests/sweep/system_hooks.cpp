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

std::vector<Injection> InjectionsFor(const std::string& function) {
  if (function == "WriteFile" || function == "ReadFile") return {Injection::Fail, Injection::Short};
  if (function == "CreateProcessW") return {Injection::Fail, Injection::NotFound};
  return {Injection::Fail};
}

}  // namespace sweep
