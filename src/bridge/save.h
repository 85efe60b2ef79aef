#pragma once
// "save" and "saveData": a file written into the output folder under a name
// the page gives, reported to the page once as a save report.

#include <functional>
#include <string>

#include "shell/shell.h"

namespace zembra_app::bridge {

struct SaveOutcome {
  bool ok = false;
  std::string path;  // the output folder joined with the name, in every case
};

// The work of each worker, blocking. A name that is not one plain file name
// is refused without writing anything.
SaveOutcome save_from_url(const std::string& url, const std::string& name);
SaveOutcome save_from_data(const std::string& name, const std::string& data);

// At most this many saves run at once; a save beyond that is not started and
// is reported as failed at once.
constexpr int kMaxSavesAtOnce = 8;

// Starts `work` on a detached thread of its own while fewer than
// `kMaxSavesAtOnce` started this way are running. False when it was not
// started: the bound is reached or the system made no thread.
bool start_save_worker(std::function<void()> work);

// The save report of a save that was not started.
void report_not_saved(zshell::App* app, const std::string& name);

// The worker thread bodies: the work above, then exactly one save report.
void save_url_thread(zshell::App* app, std::string url, std::string name);
void save_data_thread(zshell::App* app, std::string name, std::string data);

}  // namespace zembra_app::bridge
