#pragma once

// Expands the cabinet file at source (a full path) into the one file at
// destination, through the system cabinet library. The names stored in the
// cabinet are never used. True only when the last file the library started
// writing was completed with every byte announced for it; otherwise no
// partly written destination is left.
bool ExpandCabinet(const wchar_t* source, const wchar_t* destination);
