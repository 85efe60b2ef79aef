#pragma once
// The bridge's pure rules: reading the page's message, which names and
// addresses it accepts, the part file of a download, the scripts it sends
// back. No effects here; the command body and the workers apply them.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zembra_app::bridge {

// The page's message as the body reads it. Keys that are missing or not
// strings read as "", a message that is not an object reads as one without
// keys.
struct BridgeMessage {
  std::string t;
  std::vector<std::string> args;  // the string elements of `args`, in order
  std::string path;
  std::string url;
  std::string name;
  std::string data;
};

BridgeMessage decode_message(const nlohmann::json& msg);

// What "run" asks for.
enum class RunKind { None, Setup, Get };
struct RunRequest {
  RunKind kind = RunKind::None;
  std::string link;
  std::string mode;
};
RunRequest run_request(const std::vector<std::string>& args);

// "open" hands on only addresses that begin with "https://" or "http://"
// (case as written).
bool is_web_address(const std::string& url);

// One plain file name: not empty, not "." or "..", without "/" or NUL. The
// output folder joined with such a name always stays inside the folder.
bool is_plain_file_name(const std::string& name);

// Strict standard base64: standard alphabet, "=" padding to full groups of
// four, nothing else anywhere, unused low bits zero. "" decodes to nothing.
std::optional<std::string> decode_base64_strict(const std::string& text);

// The script of one task line: the line and a "\n" as a JSON string, handed
// to `window.zembraTask` when the page defines it.
std::string task_line_script(const std::string& line);

// The script of one save report {"ok":…,"path":…}, handed to
// `window.zembraSaved` when the page defines it.
std::string save_report_script(bool ok, const std::string& path);

// The home folder: $HOME when set and not empty, else the user database's
// entry. Never the shared temporary folder.
std::optional<std::string> choose_home(const char* env_home, const char* database_home);

// The output folder: the user's videos folder when one is configured, else
// the home folder's "Videos", then the product name.
std::string output_folder_from(const std::string& videos_dir, const std::string& home, const std::string& product);

}  // namespace zembra_app::bridge
