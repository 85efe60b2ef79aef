#pragma once
// Outside hosts the native side knows. Their values live in one source file
// (hosts.cpp); the test build links a twin of it instead, which points them
// at the loopback fakes of the running test. The shipped build reads no
// setting for them.

#include <string>

namespace zembra_app {

// The maker's portal (https, no trailing "/"); also `VL` of the desktop
// layer script and the prefix `vl_fetch` accepts.
const std::string& portal_origin();
// Dropbox's sign-in pages live on this host, with or without "www.".
const std::string& dropbox_web_host();
// The maker's website, opened by a click on the logo in the window.
const std::string& maker_site();
// The tools' release host (https, no trailing "/"); the release paths of
// yt-dlp, ffmpeg, ffprobe and deno are appended to it.
const std::string& tool_release_base();

}  // namespace zembra_app
