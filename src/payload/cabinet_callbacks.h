#pragma once

#include <windows.h>
#include <fdi.h>

// The memory and file callbacks that the cabinet library's decompression
// interface calls. Plain functions over the process heap and Win32 file
// handles; file names arrive as UTF-8.
void* DIAMONDAPI CabAlloc(ULONG count);
void DIAMONDAPI CabFree(void* block);
// Opens name (UTF-8) for reading, writing or both as the _O_ flags say,
// replacing the file when _O_CREAT is set. The mode is ignored.
INT_PTR DIAMONDAPI CabOpen(char* name, int flags, int mode);
UINT DIAMONDAPI CabRead(INT_PTR file, void* buffer, UINT count);
UINT DIAMONDAPI CabWrite(INT_PTR file, void* buffer, UINT count);
int DIAMONDAPI CabClose(INT_PTR file);
long DIAMONDAPI CabSeek(INT_PTR file, long distance, int seek_type);
