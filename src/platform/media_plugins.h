#pragma once
// GStreamer plugins the application brings along for the webview's media
// (see gst_autovideoflip.c). They sit in "gstreamer-plugins" beside the
// executable.

namespace zplatform {

// Puts the bundled plugin folder in front of GST_PLUGIN_PATH. Call before
// the webview starts its first web process (they inherit the environment)
// and before any other thread runs. Does nothing when the folder is missing.
void use_bundled_media_plugins();

}  // namespace zplatform
