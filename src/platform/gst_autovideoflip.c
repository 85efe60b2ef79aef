/* A GStreamer element "autovideoflip" for systems whose GStreamer predates
 * it (Debian 12 ships 1.22; the element came with 1.24). WebKitGTK's media
 * recorder puts one into every recording pipeline; without it the pipeline
 * never links and MediaRecorder hands back empty blobs. This one is a bin
 * around "videoflip" turning by the stream's orientation tags, which is what
 * the newer element does. The shell puts the folder holding this plugin on
 * GStreamer's plugin path before the web process starts. */

#include <gst/gst.h>

#define ZQ_VIDEO_ORIENTATION_AUTO 8 /* GST_VIDEO_ORIENTATION_AUTO of gst-plugins-base */

typedef struct {
  GstBin parent;
} ZqAutoVideoFlip;

typedef struct {
  GstBinClass parent;
} ZqAutoVideoFlipClass;

G_DEFINE_TYPE(ZqAutoVideoFlip, zq_auto_video_flip, GST_TYPE_BIN)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw(ANY)"));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw(ANY)"));

static void add_ghost(GstElement *bin, GstElement *inner, const char *name, GstStaticPadTemplate *templ) {
  GstPad *target = gst_element_get_static_pad(inner, name);
  GstPadTemplate *pad_template = gst_static_pad_template_get(templ);
  gst_element_add_pad(bin, gst_ghost_pad_new_from_template(name, target, pad_template));
  gst_object_unref(pad_template);
  gst_object_unref(target);
}

static void zq_auto_video_flip_init(ZqAutoVideoFlip *self) {
  /* Without videoflip the frames pass unchanged, as an unrotated camera's would. */
  GstElement *inner = gst_element_factory_make("videoflip", NULL);
  if (inner)
    g_object_set(inner, "video-direction", ZQ_VIDEO_ORIENTATION_AUTO, NULL);
  else
    inner = gst_element_factory_make("identity", NULL);
  gst_bin_add(GST_BIN(self), inner);
  add_ghost(GST_ELEMENT(self), inner, "sink", &sink_template);
  add_ghost(GST_ELEMENT(self), inner, "src", &src_template);
}

static void zq_auto_video_flip_class_init(ZqAutoVideoFlipClass *klass) {
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Automatic video flip", "Filter/Effect/Video",
                                        "Turns video by its orientation tags", "Zembra Delivery");
}

static gboolean plugin_init(GstPlugin *plugin) {
  return gst_element_register(plugin, "autovideoflip", GST_RANK_NONE, zq_auto_video_flip_get_type());
}

#define PACKAGE "zembra-delivery"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zqautovideoflip, "Automatic video flip for older GStreamer",
                  plugin_init, "1.0", "LGPL", PACKAGE, "https://kelvaro.de")
