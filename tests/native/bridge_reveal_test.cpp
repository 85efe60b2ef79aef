// "reveal": the file manager's ShowItems on the session bus, else the
// opener on the file's folder. A private bus and a fake xdg-open stand in
// for the desktop; no display.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge_test_support.h"
#include "until.h"

namespace {

btest::TempDir* g_root = nullptr;

// Every call of the fake xdg-open appends its arguments here, one a line.
std::string opened_log() { return g_root->path + "/opened.log"; }

// Turns the default main loop until `done` or ten seconds have passed.
bool loop_until(const std::function<bool()>& done) {
  return ttest::until(done, 10000, [] {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  });
}

void reveal(const std::string& path) {
  zembra_app::bridge::zembra_bridge(nullptr, std::make_shared<zembra_app::bridge::State>(),
                                    {{"t", "reveal"}, {"path", path}});
}

std::string canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string out = real ? real : "";
  std::free(real);
  return out;
}

// What the opener was handed, once `last` has come (the opener runs after
// each reveal in turn, so `last` closes what came before it); the log starts
// empty again.
std::string take_opened(const std::string& last) {
  const bool came = loop_until([&] {
    const std::string text = btest::exists(opened_log()) ? btest::read_file(opened_log()) : "";
    return text.size() >= last.size() + 1 && text.compare(text.size() - last.size() - 1, last.size(), last) == 0;
  });
  const std::string text = btest::exists(opened_log()) ? btest::read_file(opened_log()) : "";
  std::remove(opened_log().c_str());
  return came ? text : "!not opened: " + last + "\n" + text;
}

// A file of the output folder, made for the test.
std::string make_clip(const std::string& name) {
  const std::string folder = g_root->path + "/Filme/Zembra Delivery";
  g_mkdir_with_parents(folder.c_str(), 0755);
  btest::write_file(folder + "/" + name, "clip");
  return folder + "/" + name;
}

TEST(Reveal, WithoutAFileManagerOpensTheFilesFolder) {
  const std::string clip = make_clip("Clip „1“.mp4");
  const std::string folder = canonical(g_root->path + "/Filme/Zembra Delivery");
  reveal(clip);
  EXPECT_EQ(take_opened(folder), folder + "\n");
  // A folder is shown in the folder that holds it.
  reveal(g_root->path + "/Filme/Zembra Delivery");
  EXPECT_EQ(take_opened(canonical(g_root->path + "/Filme")), canonical(g_root->path + "/Filme") + "\n");
}

TEST(Reveal, AnEmptyPathOpensTheHomeFolder) {
  reveal("");
  EXPECT_EQ(take_opened(g_root->path), g_root->path + "\n");
}

TEST(Reveal, APathThatIsNoExistingFileOrFolderOpensNothing) {
  // A file whose default program would run it.
  const std::string payload = g_root->path + "/payload.desktop";
  btest::write_file(payload, "[Desktop Entry]\nType=Application\nExec=false\n");
  const std::string not_there[] = {
      payload + "/anything",
      "/etc/passwd/x",
      g_root->path + "/Filme/Zembra Delivery/gone.mp4",
      g_root->path + "/no folder/clip.mp4",
      "Filme/Zembra Delivery/relative.mp4",
      std::string("/etc/passwd\0/x", 14),
  };
  const std::string marker = make_clip("marker.mp4");
  const std::string folder = canonical(g_root->path + "/Filme/Zembra Delivery");
  for (const auto& path : not_there) reveal(path);
  // Then one that opens: whatever the paths above had opened would be in
  // the log before it.
  reveal(marker);
  EXPECT_EQ(take_opened(folder), folder + "\n");
}

TEST(Reveal, TheFolderOpenedIsTheCanonicalOne) {
  const std::string clip = make_clip("linked.mp4");
  const std::string link = g_root->path + "/abkuerzung";
  ASSERT_EQ(::symlink((g_root->path + "/Filme/Zembra Delivery").c_str(), link.c_str()), 0);
  const std::string folder = canonical(g_root->path + "/Filme/Zembra Delivery");
  for (const std::string& path :
       {link + "/linked.mp4", g_root->path + "/Filme/../Filme/Zembra Delivery/./linked.mp4"}) {
    reveal(path);
    EXPECT_EQ(take_opened(folder), folder + "\n") << path;
  }
  ::unlink(link.c_str());
}

// A file manager on the private bus that records what it is asked to show.
struct FakeFileManager {
  GDBusConnection* bus = nullptr;
  std::vector<std::string> shown;
  bool named = false;
};

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* fake = static_cast<FakeFileManager*>(data);
  if (g_strcmp0(method, "ShowItems") == 0) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) fake->shown.emplace_back(uri);
    g_variant_iter_free(uris);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

TEST(Reveal, AFileManagerOnTheBusSelectsTheFile) {
  static const char* xml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
      "<arg type='s' name='StartupId' direction='in'/></method></interface></node>";
  FakeFileManager fake;
  GError* error = nullptr;
  fake.bus = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(fake.bus, nullptr) << (error ? error->message : "");
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {nullptr}};
  const guint object = g_dbus_connection_register_object(fake.bus, "/org/freedesktop/FileManager1",
                                                         node->interfaces[0], &vtable, &fake, nullptr, nullptr);
  ASSERT_NE(object, 0u);
  const guint name = g_bus_own_name_on_connection(
      fake.bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeFileManager*>(data)->named = true; },
      nullptr, &fake, nullptr);
  ASSERT_TRUE(loop_until([&] { return fake.named; }));

  // A path that is not there is not handed to the file manager either.
  reveal(g_root->path + "/Filme/Zembra Delivery/gone.mp4");
  const std::string file = make_clip("Clip „1“.mp4");
  reveal(file);
  ASSERT_TRUE(loop_until([&] { return !fake.shown.empty(); }));
  gchar* uri = g_filename_to_uri(canonical(file).c_str(), nullptr, nullptr);
  EXPECT_EQ(fake.shown, std::vector<std::string>{uri});
  g_free(uri);

  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(fake.bus, object);
  g_dbus_node_info_unref(node);
  g_object_unref(fake.bus);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  btest::TempDir root;
  g_root = &root;
  btest::point_user_folders_at(root.path);
  // The opener is a script that writes its arguments into a file.
  const std::string bin = root.path + "/bin";
  g_mkdir_with_parents(bin.c_str(), 0755);
  btest::write_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened_log() + "\"\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);

  // A session bus of our own, so no desktop's file manager is asked.
  zplatform::SpawnOptions options;
  options.args = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
  options.stderr_to = zplatform::Output::Null;
  auto daemon = zplatform::ChildProcess::spawn(options);
  if (!daemon) {
    std::fprintf(stderr, "no dbus-daemon: %s\n", daemon.error().c_str());
    return 1;
  }
  zplatform::Fd out = daemon->take_stdout();
  const std::optional<std::string> address = ttest::read_line(out.get());
  if (!address) {
    std::fprintf(stderr, "the bus gave no address\n");
    return 1;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  return RUN_ALL_TESTS();
}
