#pragma once

// Application identifiers of the channels; each names a client-state key.
inline constexpr wchar_t kStableAppId[] = L"{3F1C9B27-6E40-4D85-B2A7-51E0C8D49A36}";
inline constexpr wchar_t kBetaAppId[] = L"{C47A0E92-1B3D-4F68-8E05-9A2D6B7C13F4}";
inline constexpr wchar_t kDevAppId[] = L"{6D2B85E1-F390-47AC-A41E-0C9B3D58E27F}";
inline constexpr wchar_t kSxsAppId[] = L"{e18f4a63-2c7b-4d09-b5e6-83a1f07c924d}";
