#pragma once
// "save" and "saveData": a file written into the output folder under a name
// the page gives, reported to the page once as a save report.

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

// The worker thread bodies: the work above, then exactly one save report.
void save_url_thread(zshell::App* app, std::string url, std::string name);
void save_data_thread(zshell::App* app, std::string name, std::string data);

}  // namespace zembra_app::bridge
