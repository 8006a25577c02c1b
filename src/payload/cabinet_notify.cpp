#include "payload/cabinet_notify.h"

#include "strings/fill_bytes.h"

namespace {

// Only these stored attributes carry over: read-only, hidden, system and
// archive.
constexpr DWORD kStoredAttributeMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// A file counts as announced when the library asks for its handle; it is not
// complete before it is closed holding every byte announced for it.
INT_PTR OpenDestination(CabinetCopyContext& context, long announced_size) {
  context.file_completed = false;
  context.stored_attributes = 0;
  context.announced_size = static_cast<uint32_t>(announced_size);
  // A failed open leaves the object closed, and Duplicate then refuses.
  context.output.Open(context.destination_path);
  return reinterpret_cast<INT_PTR>(context.output.Duplicate());
}

// Zero times and zero attributes in the record leave what the file has.
void SetBasicInfo(HANDLE file, FILE_BASIC_INFO& info) {
  SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof(info));  // ignore errors.
}

// The stored date and time are local time; the creation time is kept in UTC.
void ApplyStoredTime(HANDLE file, USHORT date, USHORT time) {
  FILE_BASIC_INFO info;
  FillBytes(&info, 0, sizeof(info));
  FILETIME local;
  FILETIME universal;
  if (!DosDateTimeToFileTime(date, time, &local) ||
      !LocalFileTimeToFileTime(&local, &universal)) {
    return;
  }
  info.CreationTime.LowPart = universal.dwLowDateTime;
  info.CreationTime.HighPart = static_cast<LONG>(universal.dwHighDateTime);
  SetBasicInfo(file, info);
}

// The library's close notification does not prove the file whole: it may
// come for a file that failed to decode, or for a cabinet cut off part-way.
// Only a file holding exactly the announced bytes counts. A short file gets
// none of the stored details. The attributes wait until the expansion is
// accepted: a read-only bit set now would keep a later file of the cabinet
// from replacing this one, and that file's failure from removing it.
void CloseDestination(CabinetCopyContext& context, const FDINOTIFICATION& notification) {
  HANDLE file = reinterpret_cast<HANDLE>(notification.hf);
  LARGE_INTEGER size;
  const bool whole = GetFileSizeEx(file, &size) &&
                     static_cast<uint64_t>(size.QuadPart) == context.announced_size;
  if (whole) {
    ApplyStoredTime(file, notification.date, notification.time);
    context.stored_attributes = notification.attribs & kStoredAttributeMask;
  }
  CloseHandle(file);  // the duplicate we lent; ignore errors.
  context.file_completed = whole;
}

}  // namespace

INT_PTR DIAMONDAPI CabNotify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION notification) {
  CabinetCopyContext& context = *static_cast<CabinetCopyContext*>(notification->pv);
  switch (type) {
    case fdintCABINET_INFO:
    case fdintENUMERATE:
      return 0;
    case fdintCOPY_FILE:
      return OpenDestination(context, notification->cb);
    case fdintCLOSE_FILE_INFO:
      CloseDestination(context, *notification);
      return -1;
    default:
      // A file continued from or into another cabinet is not supported.
      return -1;
  }
}

void ApplyStoredAttributes(const CabinetCopyContext& context) {
  if (!context.file_completed || context.stored_attributes == 0 || !context.output.IsOpen()) {
    return;
  }
  FILE_BASIC_INFO info;
  FillBytes(&info, 0, sizeof(info));
  info.FileAttributes = context.stored_attributes;
  SetBasicInfo(context.output.GetHandle(), info);
}
