#include "payload/cabinet_expansion.h"

// NOT YET BUILT: placeholder until the cabinet expansion lands.
bool ExpandCabinet(const wchar_t*, const wchar_t*) { return false; }
