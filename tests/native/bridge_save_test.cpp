// "save" and "saveData" against a loopback HTTP server, with the user's
// folders pointed into a scratch folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/download.h"
#include "bridge/folders.h"
#include "bridge/save.h"
#include "bridge_test_support.h"
#include "until.h"

using namespace zembra_app::bridge;

namespace {

// main sets these before RUN_ALL_TESTS to objects on its own stack that outlive every test. The
// tests reach the scratch root and the server only through them.
btest::TempDir* g_root = nullptr;
btest::HttpServer* g_server = nullptr;

// Fixture whose out is where the bridge is expected to save. It is computed from the scratch root
// that main made HOME, not asked of the bridge, so the bridge's answer can be compared against it.
class Save : public ::testing::Test {
 protected:
  void SetUp() override {
    out = btest::expected_output_dir(g_root->path);
    // Each test starts with an empty output folder.
    for (const auto& name : btest::list_dir(out)) std::remove((out + "/" + name).c_str());
  }
  std::string url(const std::string& path) const { return g_server->url(path); }
  std::string out;
};

// rmdir succeeds only on empty folders, which SetUp's clearing ensures for the output folder.
// After both folders are gone, the next output_dir and tools_dir calls must create them again. On
// failure each returns a result whose error() explains why.
TEST_F(Save, FoldersFollowTheUserFoldersAndComeBackWhenRemoved) {
  auto tools = tools_dir();
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ(*tools, btest::expected_tools_dir(g_root->path));
  auto output = output_dir();
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(*output, out);
  ASSERT_EQ(::rmdir(out.c_str()), 0);
  ASSERT_EQ(::rmdir(tools->c_str()), 0);
  ASSERT_TRUE(output_dir());
  ASSERT_TRUE(tools_dir());
  EXPECT_TRUE(btest::exists(out));
  EXPECT_TRUE(btest::exists(*tools));
}

// /bytes/5000 serves 5000 letters. Only the final name is left in the folder, so no scratch file
// remains after a success.
TEST_F(Save, WritesTheBodyAndReportsTheFullPath) {
  const SaveOutcome r = save_from_url(url("/bytes/5000"), "clip.mp4");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, out + "/clip.mp4");
  EXPECT_EQ(btest::read_file(out + "/clip.mp4"), btest::letters(5000));
  EXPECT_EQ(btest::list_dir(out), std::vector<std::string>{"clip.mp4"});
}

// A body of 1000 bytes or fewer counts as failed and 1001 succeeds, so the size threshold lies
// between those two. The reported path is the destination even when the save fails. Each case
// removes the file so the next case starts clean.
TEST_F(Save, SmallBodiesAndHttpErrorsFailWithoutLeavingAPartFile) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"/bytes/1000", false}, {"/bytes/0", false}, {"/bytes/1001", true},
      {"/status/404", false}, {"/status/500", false},
  };
  for (const auto& c : cases) {
    const SaveOutcome r = save_from_url(url(c.path), "clip.mp4");
    EXPECT_EQ(r.ok, c.ok) << c.path;
    EXPECT_EQ(r.path, out + "/clip.mp4");
    EXPECT_EQ(btest::list_dir(out), c.ok ? std::vector<std::string>{"clip.mp4"} : std::vector<std::string>{})
        << c.path;
    std::remove((out + "/clip.mp4").c_str());
  }
}

// The loop runs once with a destination ending in ".part", so a file of that name must also
// survive failed saves. Both a body too small to count and an HTTP error are tried against each
// name.
TEST_F(Save, AFailedSaveLeavesAnExistingFileUntouched) {
  ASSERT_TRUE(output_dir());
  for (const std::string name : {"clip.mp4", "clip.part"}) {
    btest::write_file(out + "/" + name, "what was there before");
    for (const char* path : {"/bytes/10", "/status/404"}) {
      EXPECT_FALSE(save_from_url(url(path), name).ok) << name << " " << path;
      EXPECT_EQ(btest::read_file(out + "/" + name), "what was there before") << name << " " << path;
    }
    // A payload that is not base64 fails before anything is written, so the listing still shows
    // only the existing file.
    EXPECT_FALSE(save_from_data(name, "not base64!").ok);
    EXPECT_EQ(btest::read_file(out + "/" + name), "what was there before") << name;
    EXPECT_EQ(btest::list_dir(out), std::vector<std::string>{name});
    // A successful save replaces it.
    EXPECT_TRUE(save_from_url(url("/bytes/2000"), name).ok) << name;
    EXPECT_EQ(btest::read_file(out + "/" + name), btest::letters(2000)) << name;
    std::remove((out + "/" + name).c_str());
  }
}

TEST_F(Save, OnlyHttpAndHttpsAreFetchedRedirectsIncluded) {
  // A local file large enough to count as a download.
  const std::string secret = g_root->path + "/secret.bin";
  // The file is 4000 bytes, above the small-body threshold, so refusing it cannot be explained by
  // its size.
  btest::write_file(secret, std::string(4000, 's'));
  EXPECT_FALSE(save_from_url("file://" + secret, "a.bin").ok);
  // The loopback server's /redirect answers with a redirect to the file URL. Refusing it shows
  // that the scheme check also applies to redirect targets, not only to the first address.
  EXPECT_FALSE(save_from_url(url("/redirect?to=file://" + secret), "a.bin").ok);
  EXPECT_FALSE(save_from_url("ftp://127.0.0.1/x", "a.bin").ok);
  EXPECT_EQ(btest::list_dir(out), std::vector<std::string>{});
  // A redirect to http is followed.
  const std::string target = "http://127.0.0.1:" + std::to_string(g_server->port) + "/bytes/3000";
  EXPECT_TRUE(save_from_url(url("/redirect?to=" + target), "a.bin").ok);
  EXPECT_EQ(btest::read_file(out + "/a.bin"), btest::letters(3000));
}

// Each invalid name is tried both by URL and by data. The URL outcome still reports out + "/" +
// name as its path, even for an absolute name or one with a zero byte. The listings taken
// beforehand are compared afterwards, so a write into the root or into the output's parent would
// show.
TEST_F(Save, NamesThatAreNotOnePlainFileNameWriteNothing) {
  const std::string outside = g_root->path + "/outside.bin";
  const std::string names[] = {"", ".", "..", "../escaped.bin", "sub/inner.bin", outside, "/outside.bin",
                               std::string("a\0b", 3)};
  const auto before_root = btest::list_dir(g_root->path);
  const auto before_parent = btest::list_dir(out + "/..");
  for (const auto& name : names) {
    const SaveOutcome by_url = save_from_url(url("/bytes/2000"), name);
    EXPECT_FALSE(by_url.ok) << name;
    EXPECT_EQ(by_url.path, out + "/" + name);
    EXPECT_FALSE(save_from_data(name, "aGVsbG8=").ok) << name;
  }
  EXPECT_EQ(btest::list_dir(out), std::vector<std::string>{});
  EXPECT_EQ(btest::list_dir(out + "/.."), before_parent);
  EXPECT_EQ(btest::list_dir(g_root->path), before_root);
  EXPECT_FALSE(btest::exists(outside));
  EXPECT_FALSE(btest::exists("/outside.bin"));
}

// Empty data is valid and writes an empty file. A '-' among standard symbols, the URL-safe
// alphabet, a data: prefix and a CRLF in the middle all fail and leave no file at all.
TEST_F(Save, SaveDataDecodesStrictBase64) {
  struct Case {
    std::string data;
    bool ok;
    std::string content;
  };
  const Case cases[] = {
      {"", true, ""},
      {"aGVsbG8=", true, "hello"},
      {"AAEC/w==", true, std::string("\x00\x01\x02\xff", 4)},
      {"aGVsbG8", false, ""},
      {"aGk-", false, ""},
      {"-_-_", false, ""},
      {"data:text/plain;base64,aGVsbG8=", false, ""},
      {"aGVs\r\nbG8=", false, ""},
  };
  for (const auto& c : cases) {
    const SaveOutcome r = save_from_data("note.txt", c.data);
    EXPECT_EQ(r.ok, c.ok) << c.data;
    EXPECT_EQ(r.path, out + "/note.txt");
    if (c.ok) {
      EXPECT_EQ(btest::list_dir(out), std::vector<std::string>{"note.txt"}) << c.data;
      EXPECT_EQ(btest::read_file(out + "/note.txt"), c.content) << c.data;
    } else {
      EXPECT_EQ(btest::list_dir(out), std::vector<std::string>{}) << c.data;
    }
    std::remove((out + "/note.txt").c_str());
  }
}

// Both bodies are checked byte for byte against letters(n), and the listing holds only the two
// final names. This shows neither transfer wrote into the other's file, and no scratch file was
// left behind.
TEST_F(Save, TransfersSharingAPartFileDoNotMix) {
  // "clip.mp4" and "clip.mkv" both download through "clip.part".
  std::thread a([&] { EXPECT_TRUE(save_from_url(url("/bytes/300000"), "clip.mp4").ok); });
  std::thread b([&] { EXPECT_TRUE(save_from_url(url("/bytes/200000"), "clip.mkv").ok); });
  a.join();
  b.join();
  EXPECT_EQ(btest::read_file(out + "/clip.mp4"), btest::letters(300000));
  EXPECT_EQ(btest::read_file(out + "/clip.mkv"), btest::letters(200000));
  EXPECT_EQ(btest::list_dir(out), (std::vector<std::string>{"clip.mkv", "clip.mp4"}));
}

// The slow 50000-byte download to clip.mp4 runs while a save to clip.part completes. Both files
// must end with their own contents. Then two data saves, to note.part and note.txt, check the same
// for saves from data.
TEST_F(Save, SavesNeverTouchAnotherSavesFile) {
  // "clip.part" was once where "clip.mp4" downloaded to.
  std::thread slow([&] { EXPECT_TRUE(save_from_url(url("/slow/50000"), "clip.mp4").ok); });
  EXPECT_TRUE(save_from_url(url("/bytes/5000"), "clip.part").ok);
  slow.join();
  EXPECT_EQ(btest::read_file(out + "/clip.mp4"), btest::letters(50000));
  EXPECT_EQ(btest::read_file(out + "/clip.part"), btest::letters(5000));
  EXPECT_TRUE(save_from_data("note.part", "aGVsbG8=").ok);
  EXPECT_TRUE(save_from_data("note.txt", "d29ybGQ=").ok);
  EXPECT_EQ(btest::read_file(out + "/note.part"), "hello");
  EXPECT_EQ(btest::read_file(out + "/note.txt"), "world");
  EXPECT_EQ(btest::list_dir(out), (std::vector<std::string>{"clip.mp4", "clip.part", "note.part", "note.txt"}));
}

// 255 bytes is the per-name limit on common Linux file systems. The URL save's name is also 255
// bytes, 251 letters plus ".mp4". A 256-byte name must fail.
TEST_F(Save, NamesUpToTheFileSystemsLimitWork) {
  const std::string longest(255, 'n');
  EXPECT_TRUE(save_from_data(longest, "aGVsbG8=").ok);
  EXPECT_EQ(btest::read_file(out + "/" + longest), "hello");
  const std::string by_url = std::string(251, 'u') + ".mp4";
  EXPECT_TRUE(save_from_url(url("/bytes/2000"), by_url).ok);
  EXPECT_EQ(btest::read_file(out + "/" + by_url), btest::letters(2000));
  EXPECT_FALSE(save_from_data(std::string(256, 'n'), "aGVsbG8=").ok);
  EXPECT_EQ(btest::list_dir(out), (std::vector<std::string>{longest, by_url}));
}

TEST_F(Save, ASaveWhosePartFileWasRemovedIsNotOk) {
  // The helper thread deletes the first entry other than clip.mp4 that shows up while the slow
  // download runs. The save must then report failure, and the folder must end up empty.
  std::thread remover([&] {
    // Removes the part file that appears while the download runs.
    const bool removed = ttest::until([&] {
      for (const auto& name : btest::list_dir(out))
        if (name != "clip.mp4" && std::remove((out + "/" + name).c_str()) == 0) return true;
      return false;
    });
    if (!removed) ADD_FAILURE() << "no part file appeared";
  });
  EXPECT_FALSE(save_from_url(url("/slow/50000"), "clip.mp4").ok);
  remover.join();
  EXPECT_EQ(btest::list_dir(out), std::vector<std::string>{});
}

// work raises now under the lock and then waits for go, so every started worker stays busy until
// the test releases it. Of 4000 start requests, exactly kMaxSavesAtOnce must start, and every
// other one must be refused at once rather than queued.
TEST_F(Save, OnlyABoundedNumberOfSavesRunAtOnce) {
  std::mutex lock;
  std::condition_variable changed;
  int now = 0, most = 0, started = 0, refused = 0, finished = 0;
  bool go = false;
  auto work = [&] {
    std::unique_lock<std::mutex> hold(lock);
    // most records the highest number of workers seen running at the same time. It is checked
    // against the cap after all of them finish.
    most = std::max(most, ++now);
    changed.wait(hold, [&] { return go; });
    --now;
    ++finished;
    changed.notify_all();
  };
  // A flood of saves while every running one is still busy.
  for (int i = 0; i < 4000; ++i) (start_save_worker(work) ? started : refused)++;
  EXPECT_EQ(started, kMaxSavesAtOnce);
  EXPECT_EQ(refused, 4000 - kMaxSavesAtOnce);
  {
    std::unique_lock<std::mutex> hold(lock);
    go = true;
    changed.notify_all();
    // wait_for with a predicate releases the lock while it waits, so the workers can count
    // themselves out. The 10-second bound turns a hang into a test failure.
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return finished == started; }));
  }
  EXPECT_LE(most, kMaxSavesAtOnce);
  // Once they are done, saves start again (the slot is given back after the
  // body, so wait for that, bounded).
  EXPECT_TRUE(ttest::until([] { return start_save_worker([] {}); }));
}

// Sets the process's umask for one scope and gives the old one back.
class ScopedUmask {
 public:
  // umask returns the previous mask. The constructor keeps it and the destructor restores it, so
  // the mask cannot leak into later tests even if the scope is left early.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The mask 07777 keeps the permission and special bits and drops the file type. When stat fails
// the function returns 0, which none of the expected modes here equals.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Saved files are created as 0666 filtered by the umask in effect. 077 gives 0600, 022 gives 0644,
// 002 gives 0664, and 0 gives 0666.
TEST_F(Save, SavedFilesTakeTheUsersUmask) {
  for (const mode_t mask : {mode_t{077}, mode_t{022}, mode_t{002}, mode_t{0}}) {
    {
      ScopedUmask scoped(mask);
      EXPECT_TRUE(save_from_url(url("/bytes/2000"), "clip.mp4").ok);
      EXPECT_TRUE(save_from_data("note.txt", "aGVsbG8=").ok);
    }
    EXPECT_EQ(mode_of(out + "/clip.mp4"), 0666u & ~mask) << std::oct << mask;
    EXPECT_EQ(mode_of(out + "/note.txt"), 0666u & ~mask) << std::oct << mask;
    std::remove((out + "/clip.mp4").c_str());
    std::remove((out + "/note.txt").c_str());
  }
}

// A 503 leaves "old" in place and returns an error with a non-empty message. A 1500-byte body then
// replaces it, and no scratch file is left beside it.
TEST_F(Save, DownloadToFileReplacesOnlyOnSuccess) {
  ASSERT_TRUE(output_dir());
  const std::string dest = out + "/ffmpeg.gz";
  btest::write_file(dest, "old");
  auto failed = download_to_file(url("/status/503"), dest);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(btest::read_file(dest), "old");
  EXPECT_TRUE(download_to_file(url("/bytes/1500"), dest));
  EXPECT_EQ(btest::read_file(dest), btest::letters(1500));
  EXPECT_EQ(btest::list_dir(out), std::vector<std::string>{"ffmpeg.gz"});
}

}  // namespace

// gtest's flags are parsed first, then the scratch root is made and the server started. If the
// server does not start, the program ends with status 1 before any test runs. root and server stay
// on main's stack until RUN_ALL_TESTS returns.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  btest::TempDir root;
  // Before anything asks GLib for a user folder.
  auto server = btest::start_with_server(root.path);
  if (!server) return 1;
  g_root = &root;
  g_server = &*server;
  return RUN_ALL_TESTS();
}
