/*
 * Runs the page's "save" and "saveData" requests. Each worker body picks a destination in the
 * output folder through save_into_output. It writes there either the body downloaded from a URL or
 * strictly decoded base64 data, then sends the window exactly one save report. start_save_worker
 * limits how many workers run at once through one static set of thread slots that every call
 * shares. An exception from the work is caught in the thread body and reported as a failure.
 */
#include "bridge/save.h"

#include <exception>

#include "bridge/bridge_rules.h"
#include "bridge/download.h"
#include "bridge/folders.h"
#include "bridge/page_callbacks.h"
#include "bridge/part_file.h"
#include "platform/thread_slots.h"

namespace zembra_app::bridge {

namespace {

// Resolves the destination and runs `write` on it when the name is a plain
// file name and the output folder exists.
template <typename Write>
SaveOutcome save_into_output(const std::string& name, Write write) {
  SaveOutcome out;
  auto folder = output_dir_path();
  // With no output folder path the outcome keeps an empty path and ok false.
  if (!folder) return out;
  // The path is set before the name check, so a refused name is still reported with the
  // destination it asked for.
  out.path = *folder + "/" + name;
  if (!is_plain_file_name(name)) return out;
  if (!output_dir()) return out;
  out.ok = write(out.path);
  return out;
}

void report(zshell::App* app, const SaveOutcome& outcome) {
  eval_in_window(app, save_report_script(outcome.ok, outcome.path));
}

}  // namespace

bool start_save_worker(std::function<void()> work) {
  // Function-local static, so every save shares one set of slots, built on the first call.
  static zplatform::ThreadSlots slots(kMaxSavesAtOnce);
  return zplatform::start_in_slot(slots, std::move(work)) == zplatform::SlotStart::kStarted;
}

void report_not_saved(zshell::App* app, const std::string& name) {
  SaveOutcome outcome;
  // Only the path is filled in; ok stays false, so the page is told the save failed.
  if (auto folder = output_dir_path()) outcome.path = *folder + "/" + name;
  report(app, outcome);
}

SaveOutcome save_from_url(const std::string& url, const std::string& name) {
  return save_into_output(name, [&](const std::string& dest) { return download_to_file(url, dest).ok(); });
}

SaveOutcome save_from_data(const std::string& name, const std::string& data) {
  return save_into_output(name, [&](const std::string& dest) {
    const auto bytes = decode_base64_strict(data);
    // A malformed base64 payload fails before any file is made.
    if (!bytes) return false;
    return write_via_part_file(dest, [&](int fd) { return write_all(fd, bytes->data(), bytes->size()); }).ok();
  });
}

void save_url_thread(zshell::App* app, std::string url, std::string name) {
  SaveOutcome outcome;
  try {
    outcome = save_from_url(url, name);
  } catch (const std::exception&) {
    outcome.ok = false;  // reported below like any other failure
  }
  report(app, outcome);
}

void save_data_thread(zshell::App* app, std::string name, std::string data) {
  SaveOutcome outcome;
  try {
    outcome = save_from_data(name, data);
  } catch (const std::exception&) {
    outcome.ok = false;
  }
  report(app, outcome);
}

}  // namespace zembra_app::bridge
