// The floor: the least a program can do to install the stub's payload, with
// the same system calls and nothing else. It creates a directory beside
// itself, writes the archive and the setup cabinet from its own resources,
// expands the cabinet through cabinet.dll's FDI, runs setup with the
// archive's path, waits, deletes the files and exits with setup's code.
// No run-time library, no options, no registry, no access list.
#include <windows.h>
#include <fdi.h>

namespace {

constexpr DWORD kChunk = 8u << 20;

// Like the stub, the floor creates its files with CREATE_NEW in its fresh
// directory. Replacing (CREATE_ALWAYS) is carried out by Wine as open and
// ftruncate to 0, which on ext4 arms its flush-on-close for replaced files:
// closing the archive would then start the write-back of all of it.
constexpr DWORD kDisposition = CREATE_NEW;

// Appends a wide text at the terminator of dest.
void Append(wchar_t* dest, const wchar_t* text) {
  while (*dest) ++dest;
  while ((*dest++ = *text++)) {
  }
}

bool WriteResource(const wchar_t* type, const wchar_t* name, const wchar_t* path) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (!found) return false;
  const DWORD size = SizeofResource(nullptr, found);
  const BYTE* bytes = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
  if (!bytes) return false;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, kDisposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (DWORD offset = 0; ok && offset < size;) {
    DWORD chunk = size - offset < kChunk ? size - offset : kChunk;
    DWORD written = 0;
    ok = WriteFile(file, bytes + offset, chunk, &written, nullptr) && written == chunk;
    offset += chunk;
  }
  CloseHandle(file);
  return ok;
}

// The run's paths live here rather than on the stack: the frame would need a
// stack probe, which a program without a run-time library does not have.
struct Paths {
  wchar_t dir[MAX_PATH];
  wchar_t archive[MAX_PATH];
  wchar_t cabinet[MAX_PATH];
  wchar_t setup[MAX_PATH];
  char dir_utf8[MAX_PATH * 3];
  wchar_t command[1040];
} g_paths;
const wchar_t* g_setup_path = g_paths.setup;

void* __cdecl Alloc(ULONG size) { return HeapAlloc(GetProcessHeap(), 0, size); }
void __cdecl Free(void* block) { HeapFree(GetProcessHeap(), 0, block); }
INT_PTR __cdecl Open(char* name, int flags, int) {
  return reinterpret_cast<INT_PTR>(
      CreateFileA(name, (flags & 3) ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}
UINT __cdecl Read(INT_PTR file, void* buffer, UINT count) {
  DWORD done = 0;
  return ReadFile(reinterpret_cast<HANDLE>(file), buffer, count, &done, nullptr) ? done : ~0u;
}
UINT __cdecl Write(INT_PTR file, void* buffer, UINT count) {
  DWORD done = 0;
  return WriteFile(reinterpret_cast<HANDLE>(file), buffer, count, &done, nullptr) ? done : ~0u;
}
int __cdecl Close(INT_PTR file) { return CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : -1; }
LONG __cdecl Seek(INT_PTR file, LONG distance, int method) {
  return SetFilePointer(reinterpret_cast<HANDLE>(file), distance, nullptr, method);
}
INT_PTR __cdecl Notify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION note) {
  switch (type) {
    case fdintCABINET_INFO:
    case fdintENUMERATE:
      return 0;
    case fdintCOPY_FILE:
      return reinterpret_cast<INT_PTR>(CreateFileW(g_setup_path, GENERIC_WRITE, 0, nullptr,
                                                   kDisposition, FILE_ATTRIBUTE_NORMAL,
                                                   nullptr));
    case fdintCLOSE_FILE_INFO:
      CloseHandle(reinterpret_cast<HANDLE>(note->hf));
      return TRUE;
    default:
      return -1;
  }
}

using CreateFn = HFDI(DIAMONDAPI*)(PFNALLOC, PFNFREE, PFNOPEN, PFNREAD, PFNWRITE, PFNCLOSE,
                                   PFNSEEK, int, PERF);
using CopyFn = BOOL(DIAMONDAPI*)(HFDI, char*, char*, int, PFNFDINOTIFY, PFNFDIDECRYPT, void*);
using DestroyFn = BOOL(DIAMONDAPI*)(HFDI);

bool Expand(const char* dir, const char* name) {
  wchar_t library[MAX_PATH];
  UINT length = GetSystemDirectoryW(library, MAX_PATH - 20);
  if (length == 0 || length >= MAX_PATH - 20) return false;
  Append(library, L"\\cabinet.dll");
  HMODULE cabinet = LoadLibraryExW(library, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!cabinet) return false;
  auto create = reinterpret_cast<CreateFn>(GetProcAddress(cabinet, "FDICreate"));
  auto copy = reinterpret_cast<CopyFn>(GetProcAddress(cabinet, "FDICopy"));
  auto destroy = reinterpret_cast<DestroyFn>(GetProcAddress(cabinet, "FDIDestroy"));
  if (!create || !copy || !destroy) return false;
  ERF erf;
  HFDI fdi = create(Alloc, Free, Open, Read, Write, Close, Seek, cpuUNKNOWN, &erf);
  if (!fdi) return false;
  BOOL ok = copy(fdi, const_cast<char*>(name), const_cast<char*>(dir), 0, Notify, nullptr,
                 nullptr);
  destroy(fdi);
  return ok;
}

DWORD Run(const wchar_t* setup, const wchar_t* archive) {
  wchar_t* command = g_paths.command;
  command[0] = 0;
  Append(command, L"\"");
  Append(command, setup);
  Append(command, L"\" --install-archive=\"");
  Append(command, archive);
  Append(command, L"\"");
  STARTUPINFOW startup;
  PROCESS_INFORMATION process;
  for (BYTE* p = reinterpret_cast<BYTE*>(&startup); p < reinterpret_cast<BYTE*>(&startup + 1);) {
    *p++ = 0;
  }
  startup.cb = sizeof(startup);
  if (!CreateProcessW(setup, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    return 124;
  }
  CloseHandle(process.hThread);
  DWORD code = 107;
  if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  }
  CloseHandle(process.hProcess);
  return code;
}

DWORD Install() {
  wchar_t* dir = g_paths.dir;
  DWORD length = GetModuleFileNameW(nullptr, dir, MAX_PATH - 40);
  if (length == 0 || length >= MAX_PATH - 40) return 101;
  while (length > 0 && dir[length - 1] != L'\\') --length;
  dir[length] = 0;
  // One directory per process, so runs never meet.
  wchar_t name[16] = L"FW_";
  DWORD pid = GetCurrentProcessId();
  for (int i = 0; i < 8; ++i) name[3 + i] = L"0123456789ABCDEF"[(pid >> (28 - 4 * i)) & 15];
  name[11] = 0;
  Append(dir, name);
  Append(dir, L"\\");
  if (!CreateDirectoryW(dir, nullptr)) return 109;

  wchar_t* archive = g_paths.archive;
  wchar_t* cabinet = g_paths.cabinet;
  wchar_t* setup = g_paths.setup;
  Append(archive, dir);
  Append(archive, L"TARVEL.PACKED.7Z");
  Append(cabinet, dir);
  Append(cabinet, L"SETUP.EX_");
  Append(setup, dir);
  Append(setup, L"setup.exe");

  DWORD code = 112;
  if (WriteResource(L"B7", L"TARVEL.PACKED.7Z", archive)) {
    code = 116;
    if (WriteResource(L"BL", L"SETUP.EX_", cabinet)) {
      WideCharToMultiByte(CP_UTF8, 0, dir, -1, g_paths.dir_utf8, sizeof(g_paths.dir_utf8),
                          nullptr, nullptr);
      const bool expanded = Expand(g_paths.dir_utf8, "SETUP.EX_");
      DeleteFileW(cabinet);
      code = expanded ? Run(setup, archive) : 115;
    }
  }
  DeleteFileW(archive);
  DeleteFileW(setup);
  RemoveDirectoryW(dir);
  return code;
}

}  // namespace

extern "C" void BenchEntry() { ExitProcess(Install()); }
