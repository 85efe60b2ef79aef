#pragma once
// Outside hosts the native side knows. They live only here, so a test build
// can point them at local fakes with compile definitions; the shipped build
// uses these values and reads no setting for them.

#include <string_view>

namespace zembra_app {

#ifndef ZEMBRA_PORTAL_ORIGIN
#define ZEMBRA_PORTAL_ORIGIN "https://velmarin.de"
#endif
#ifndef ZEMBRA_DROPBOX_WEB_HOST
#define ZEMBRA_DROPBOX_WEB_HOST "dropbox.com"
#endif

// The maker's portal (https, no trailing "/"); also `VL` of the page side.
inline constexpr std::string_view kPortalOrigin = ZEMBRA_PORTAL_ORIGIN;
// Dropbox's sign-in pages live here, with or without "www.".
inline constexpr std::string_view kDropboxWebHost = ZEMBRA_DROPBOX_WEB_HOST;

}  // namespace zembra_app
