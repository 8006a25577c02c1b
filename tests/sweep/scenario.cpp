/*
 * Builds the closed surroundings in which one installer plan is run, restores them between runs
 * and describes what a run has left. The constructor lays out scratch folders with bystander
 * files, loads a copy of the installer for its resources, gives the hooks its path and command
 * line, redirects the registry and sets the environment, then calls Reset. Reset belongs before
 * each further run, and the dumps after it, so that results can be compared. The command line, the
 * registry redirection and the environment hold for the whole process, so two scenarios must not
 * be alive in it at once. The destructor puts these three back.
 */
#include "scenario.h"

#include <gtest/gtest.h>

#include "driver/app_ids.h"
#include "setup/stand_in_record.h"
#include "system_hooks.h"

namespace sweep {
namespace {

// Works unit by unit and keeps the length, so a position found in the result is also valid in the
// original text. Normalize depends on that.
std::wstring Upper(std::wstring text) {
  for (wchar_t& unit : text) unit = static_cast<wchar_t>(towupper(unit));
  return text;
}

void DumpKey(HKEY key, const std::wstring& path, RegistryDump& dump) {
  // Records the key itself, so that one without values still shows in the dump. Values follow as
  // path, bar and name, such as "HKCU\Software\Brivel|Other". A default value has an empty name
  // and takes this same entry.
  dump[path + L"|"] = {0, {}};
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // The call overwrites both lengths, so they are set afresh in each round. Any result but
    // success ends the loop, which limits names to 255 units and data to 1024 bytes.
    DWORD name_length = 256;
    DWORD type = 0;
    BYTE data[1024];
    DWORD size = sizeof(data);
    if (RegEnumValueW(key, i, name, &name_length, nullptr, &type, data, &size) != ERROR_SUCCESS) {
      break;
    }
    // Stored with its length, so that zero bytes in the data, such as a string's terminator, are
    // compared too.
    dump[path + L"|" + name] = {type, std::string(reinterpret_cast<char*>(data), size)};
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD name_length = 256;
    if (RegEnumKeyExW(key, i, name, &name_length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    HKEY child = nullptr;
    // A subkey that cannot be opened is left out, and the rest are still dumped.
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    DumpKey(child, path + L"\\" + name, dump);
    RegCloseKey(child);
  }
}

void DumpTree(const std::wstring& base, const std::wstring& relative,
              const std::vector<std::wstring>& skipped, TreeDump& dump) {
  // The base must end in a backslash, and the relative part is either empty or does so too. The
  // dump's names are relative to the base and in upper case.
  for (const std::wstring& name : test::ListDirectory(base + relative)) {
    const std::wstring entry = relative + name;
    const std::wstring path = base + entry;
    bool skip = false;
    // Each skipped entry is compared as a whole path, ignoring case, and must have no backslash at
    // its end. Skipping a directory leaves out everything below it, because it is not descended
    // into.
    for (const std::wstring& prefix : skipped) skip = skip || Upper(path) == Upper(prefix);
    if (skip) continue;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // The backslash marks a directory. Its size and time are left at zero, since making and
      // removing work directories inside it would change its time even when no bystander was
      // touched.
      dump[Upper(entry) + L"\\"] = {0, 0};
      DumpTree(base, entry + L"\\", skipped, dump);
      continue;
    }
    // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1
    // and low 5 give 4294967301.
    const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    const uint64_t written =
        (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
    // The contents are not read: a file rewritten at the same size shows by its write time.
    dump[Upper(entry)] = {size, written};
  }
}

void MakeFile(const std::wstring& path, const std::string& bytes) {
  test::WriteFileBytes(path, bytes);
}

// Environment variables the scenario sets for its runs and the stand-ins.
const wchar_t* const kScenarioVariables[] = {
    L"TMP", L"TEMP", L"BrivelUpdateIsMachine", L"STAND_IN_RECORD", L"STAND_IN_PATCH_RECORD",
    L"STAND_IN_EXIT_CODE", L"STAND_IN_RESULT", L"STAND_IN_ERROR", L"STAND_IN_RESULT_KEY"};

}  // namespace

// The form is exact: three units of prefix, five hex digits in capitals and four units of ending
// make 12, as in "TV_0A1F3.tmp". The bystander "TV_note.txt" has 11 units and fails at once, as do
// the stale directories' names.
bool IsWorkDirectoryName(const std::wstring& name) {
  if (name.size() != 12 || name.compare(0, 3, L"TV_") != 0 || name.compare(8, 4, L".tmp") != 0) {
    return false;
  }
  for (size_t i = 3; i < 8; ++i) {
    const wchar_t unit = name[i];
    if (!((unit >= L'0' && unit <= L'9') || (unit >= L'A' && unit <= L'F'))) return false;
  }
  return true;
}

Scenario::Scenario(const ScenarioPlan& plan)
    : plan_(plan), scratch_(L"sweep-" + test::Widen(plan.name)) {
  app_dir_ = scratch_ / L"app\\";
  temp_dir_ = scratch_ / L"temp\\";
  installed_dir_ = scratch_ / L"installed\\1.2.3\\";
  records_dir_ = scratch_ / L"records\\";
  installer_path_ = app_dir_ + L"installer.exe";
  // CreateDirectoryW makes one level only, so each parent has to stand before its children in this
  // list.
  for (const std::wstring& dir : {app_dir_, temp_dir_, scratch_ / L"installed\\", installed_dir_,
                                  records_dir_, temp_dir_ + L"other\\"}) {
    EXPECT_TRUE(CreateDirectoryW(dir.c_str(), nullptr)) << test::Narrow(dir);
  }
  // Bystanders: nothing may touch them.
  MakeFile(app_dir_ + L"keep.txt", "beside the installer");
  MakeFile(temp_dir_ + L"TV_note.txt", "a file, not a work directory");
  MakeFile(temp_dir_ + L"other\\x.txt", "someone else's");
  if (plan_.differential) {
    EXPECT_TRUE(CopyFileW(test::TestProgramPath(L"stand_in_installed_setup.exe").c_str(),
                          (installed_dir_ + L"setup.exe").c_str(), FALSE));
  }

  EXPECT_TRUE(CopyFileW(test::FixturePath(plan_.fixture).c_str(), installer_path_.c_str(), FALSE));
  // Loaded as data, the installer's code does not run and its resources can still be read. The
  // handle is kept until the destructor, because the hooks recognise the module by it.
  module_ = LoadLibraryExW(installer_path_.c_str(), nullptr,
                           LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  EXPECT_NE(module_, nullptr) << test::Narrow(installer_path_);
  if (module_ != nullptr) {
    // A fixture without this resource is allowed; hash and size are then not set here.
    HRSRC archive = FindResourceW(module_, L"TARVEL.PACKED.7Z", L"B7");
    if (archive != nullptr) {
      const char* bytes = static_cast<const char*>(LockResource(LoadResource(module_, archive)));
      const std::string content(bytes, SizeofResource(module_, archive));
      archive_hash_ = test::StandInHash(content);
      archive_size_ = content.size();
    }
  }
  // GetModuleFileNameW cannot name a module that was loaded as data, so the hook needs the path
  // from here.
  SetModulePath(module_, installer_path_);
  // The quotes keep a path with spaces in one argument. Without arguments, no space follows them.
  std::wstring line = L"\"" + installer_path_ + L"\"";
  if (plan_.arguments[0] != 0) line += std::wstring(L" ") + plan_.arguments;
  SetCommandLine(line);

  // A registry of the scenario's own, so the scenarios run side by side and
  // every value of it can be compared after each run.
  registry_base_ = L"Software\\TarvelSweep-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   test::Widen(plan_.name);
  // Both keys must be created before the first override. Once HKEY_CURRENT_USER is redirected, the
  // same path would lead into user_root_ instead. The chain stops at the first step that fails.
  registry_ready_ =
      RegCreateKeyExW(HKEY_CURRENT_USER, (registry_base_ + L"\\HKCU").c_str(), 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &user_root_, nullptr) == ERROR_SUCCESS &&
      RegCreateKeyExW(HKEY_CURRENT_USER, (registry_base_ + L"\\HKLM").c_str(), 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &machine_root_, nullptr) == ERROR_SUCCESS &&
      RegOverridePredefKey(HKEY_CURRENT_USER, user_root_) == ERROR_SUCCESS &&
      RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_root_) == ERROR_SUCCESS;
  EXPECT_TRUE(registry_ready_) << "cannot redirect the registry";

  for (const wchar_t* name : kScenarioVariables) {
    wchar_t value[1024];
    const DWORD length = GetEnvironmentVariableW(name, value, 1024);
    // An unset variable is saved as empty text, which the destructor takes as the sign to remove
    // it again.
    saved_environment_[name] = length > 0 && length < 1024 ? std::wstring(value, length) : L"";
  }
  SetEnvironmentVariableW(L"TMP", temp_dir_.c_str());
  SetEnvironmentVariableW(L"TEMP", temp_dir_.c_str());
  // A null value removes the variable, so one inherited from outside cannot turn a user-level plan
  // into a system-level one.
  SetEnvironmentVariableW(L"BrivelUpdateIsMachine", plan_.system_level ? L"1" : nullptr);
  SetEnvironmentVariableW(L"STAND_IN_RECORD", setup_record().c_str());
  SetEnvironmentVariableW(L"STAND_IN_PATCH_RECORD", (records_dir_ + L"patch.txt").c_str());
  if (plan_.setup_exit_code != nullptr) {
    SetEnvironmentVariableW(L"STAND_IN_EXIT_CODE", plan_.setup_exit_code);
  }
  if (plan_.setup_records_own) {
    // Set after the plan's own exit code, so 7 wins when both are asked for.
    SetEnvironmentVariableW(L"STAND_IN_EXIT_CODE", L"7");
    SetEnvironmentVariableW(L"STAND_IN_RESULT", L"2");
    SetEnvironmentVariableW(L"STAND_IN_ERROR", L"7");
    // The child does not share the redirection: it is given the real key.
    const std::wstring own_key = L"HKCU\\" + registry_base_ + L"\\" +
                                 (plan_.system_level ? L"HKLM\\" : L"HKCU\\") +
                                 test::ClientStatePath(kStableAppId);
    // With process 1234 and a plan named x at system level, the key begins
    // "HKCU\Software\TarvelSweep-1234-x\HKLM\". Even the machine's part thus lies under the user's
    // real root.
    SetEnvironmentVariableW(L"STAND_IN_RESULT_KEY", own_key.c_str());
  }
  // Comes last because it writes through the redirected roots and into the folders made above.
  Reset();
}

Scenario::~Scenario() {
  for (const auto& [name, value] : saved_environment_) {
    SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
  }
  SetCommandLine(L"");
  // The redirection has to end before the deletion below, since registry_base_ is a path under the
  // real HKEY_CURRENT_USER.
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  if (user_root_ != nullptr) RegCloseKey(user_root_);
  if (machine_root_ != nullptr) RegCloseKey(machine_root_);
  RegDeleteTreeW(HKEY_CURRENT_USER, registry_base_.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, registry_base_.c_str());
  // The loaded module keeps installer.exe in use, so it is let go here, before scratch_ is
  // destroyed after this body.
  if (module_ != nullptr) FreeLibrary(module_);
}

void Scenario::MakeStaleDirectories() {
  stale_names_.clear();
  // Plans without the cleanup argument get no stale directories and an empty list of names.
  if (std::wstring(plan_.arguments).find(L"--cleanup") == std::wstring::npos) return;
  const std::wstring first = temp_dir_ + L"TV_OLD1\\";
  const std::wstring second = temp_dir_ + L"tarvel_old2\\";
  CreateDirectoryW(first.c_str(), nullptr);
  CreateDirectoryW((first + L"sub").c_str(), nullptr);
  CreateDirectoryW(second.c_str(), nullptr);
  MakeFile(first + L"a.txt", "left by an earlier run");
  MakeFile(first + L".config", "a name that begins with a dot");
  MakeFile(first + L"sub\\b.txt", "one level down");
  MakeFile(second + L"c.txt", "old prefix");
  std::vector<std::wstring> dirs = {first, second};
  if (plan_.crowded_stale_files > 0) {
    const std::wstring crowded = temp_dir_ + L"TV_CROWDED\\";
    CreateDirectoryW(crowded.c_str(), nullptr);
    for (int i = 0; i < plan_.crowded_stale_files; ++i) {
      MakeFile(crowded + L"entry-with-a-long-name-so-that-few-fit-in-a-batch-" +
                   std::to_wstring(i) + L".txt",
               "many in one directory");
    }
    dirs.push_back(crowded);
  }
  for (const std::wstring& dir : dirs) {
    // Without its last backslash and the temp folder in front, the path leaves the bare name, as
    // in "TV_OLD1".
    std::wstring path = dir.substr(0, dir.size() - 1);
    stale_names_.push_back(path.substr(temp_dir_.size()));
    // A directory may also be known by a short name, so that is listed as well. "TV_OLD1" fits the
    // short form and normally gives no second entry, while "tarvel_old2" is too long for it and
    // may. If there is no answer or it does not fit, the long name stands alone.
    wchar_t short_path[MAX_PATH];
    const DWORD length = GetShortPathNameW(path.c_str(), short_path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      std::wstring name(short_path, length);
      name = name.substr(name.find_last_of(L'\\') + 1);
      if (Upper(name) != Upper(stale_names_.back())) stale_names_.push_back(name);
    }
  }
}

void Scenario::ResetRegistry() {
  // With no subkey named, the tree is emptied but the key itself stays, so the open handle and the
  // redirection go on working.
  RegDeleteTreeW(user_root_, nullptr);
  RegDeleteTreeW(machine_root_, nullptr);
  const HKEY root = plan_.system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const std::wstring key = test::ClientStatePath(kStableAppId);
  test::SetRegistryString(root, key, L"ap", L"x64-stable");
  // Another channel's key and the updater's own values are bystanders.
  test::SetRegistryString(root, test::ClientStatePath(kBetaAppId), L"ap", L"beta");
  test::SetRegistryString(HKEY_CURRENT_USER, L"Software\\Brivel", L"Other", L"untouched", 0);
  // This value goes to the user's root even for a system-level plan.
  if (plan_.keep_files) {
    test::SetRegistryString(HKEY_CURRENT_USER, L"Software\\Brivel", L"TarvelInstallerCleanup",
                            L"0", 0);
  }
  if (plan_.differential) {
    test::SetRegistryString(root, key, L"UninstallString",
                            L"\"" + installed_dir_ + L"setup.exe\"");
  }
}

void Scenario::Reset() {
  // The helpers return finished lists, so removing directories while going through them is fine.
  // Stale directories are cleared before they are made anew, so each run finds the full set. The
  // bystander files are not restored: harm done by one run stays visible in later dumps.
  for (const auto& [path, entries] : WorkDirectories()) test::RemoveTree(path);
  for (const std::wstring& name : RemainingStaleDirectories()) test::RemoveTree(temp_dir_ + name);
  for (const std::wstring& name : test::ListDirectory(records_dir_)) {
    DeleteFileW((records_dir_ + name).c_str());
  }
  MakeStaleDirectories();
  ResetRegistry();
}

// Has the same form as the key paths in DumpRegistry; a bar and a value name appended to it give
// an entry of the dump.
std::wstring Scenario::ClientStateEntry(bool system_level) const {
  return std::wstring(system_level ? L"HKLM\\" : L"HKCU\\") + test::ClientStatePath(kStableAppId);
}

std::wstring Scenario::Normalize(const std::wstring& detail) const {
  std::wstring text = detail;
  const std::wstring root = Upper(scratch_.path());
  // The search ignores case, as the system may spell the path differently. The upper-case text is
  // made again each time because the replacement changes the length.
  for (size_t at = Upper(text).find(root); at != std::wstring::npos;
       at = Upper(text).find(root, at + 1)) {
    text.replace(at, root.size(), L"<scratch>\\");
  }
  // TV_ and five hex digits and .tmp: a work directory of this run.
  for (size_t at = text.find(L"TV_"); at != std::wstring::npos; at = text.find(L"TV_", at + 1)) {
    if (text.size() >= at + 12 && IsWorkDirectoryName(text.substr(at, 12))) {
      text.replace(at + 3, 5, L"?????");
    }
  }
  return text;
}

RegistryDump Scenario::DumpRegistry() const {
  RegistryDump dump;
  DumpKey(user_root_, L"HKCU", dump);
  DumpKey(machine_root_, L"HKLM", dump);
  return dump;
}

TreeDump Scenario::DumpBystanders() const {
  // What a run may change is left out: the records, its work directories and the stale ones. The
  // installer's copy stays in and is compared like a bystander.
  std::vector<std::wstring> skipped = {records_dir_.substr(0, records_dir_.size() - 1)};
  for (const auto& [path, entries] : WorkDirectories()) skipped.push_back(path);
  for (const std::wstring& name : RemainingStaleDirectories()) skipped.push_back(temp_dir_ + name);
  TreeDump dump;
  DumpTree(scratch_.path(), L"", skipped, dump);
  return dump;
}

std::map<std::wstring, std::vector<std::wstring>> Scenario::WorkDirectories() const {
  std::map<std::wstring, std::vector<std::wstring>> result;
  // Both places are searched, and a plain file with a fitting name is passed over. An empty work
  // directory still appears, with an empty list.
  for (const std::wstring& parent : {app_dir_, temp_dir_}) {
    for (const std::wstring& name : test::ListDirectory(parent)) {
      if (IsWorkDirectoryName(name) && test::DirectoryExists(parent + name)) {
        result[parent + name] = test::ListDirectory(parent + name);
      }
    }
  }
  return result;
}

std::vector<std::wstring> Scenario::RemainingStaleDirectories() const {
  std::vector<std::wstring> result;
  // These names must match the ones in MakeStaleDirectories. One missing here would survive Reset
  // and be counted among the bystanders.
  for (const wchar_t* name : {L"TV_OLD1", L"tarvel_old2", L"TV_CROWDED"}) {
    if (test::DirectoryExists(temp_dir_ + name)) result.push_back(name);
  }
  return result;
}

}  // namespace sweep
