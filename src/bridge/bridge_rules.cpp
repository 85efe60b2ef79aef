/*
 * Turns the page's JSON message into plain fields and holds the checks and builders the bridge
 * uses on them. Missing or wrongly typed fields become empty strings, so a bad message matches no
 * command. The rest validates links, file names and base64, builds the script text sent back to
 * the page, and picks the home and output folders. The only state is the base64 table, built once
 * on first use.
 */
#include "bridge/bridge_rules.h"

#include <array>

#include "bridge/bridge.h"

namespace zembra_app::bridge {

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Script text from worker threads may carry bytes that are not UTF-8 (tool
// output, folder names); they are replaced rather than thrown on.
std::string dump_for_script(const nlohmann::ordered_json& value) {
  // Compact output on one line; replace puts U+FFFD where bytes are not UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string msg_str(const nlohmann::json& msg, const std::string& key) {
  if (!msg.is_object()) return "";
  const auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

BridgeMessage decode_message(const nlohmann::json& msg) {
  BridgeMessage out;
  out.t = msg_str(msg, "t");
  out.path = msg_str(msg, "path");
  out.url = msg_str(msg, "url");
  out.name = msg_str(msg, "name");
  out.data = msg_str(msg, "data");
  if (msg.is_object()) {
    const auto it = msg.find("args");
    // Elements that are not strings are dropped, so later ones move up: ["get", 5, "L", "M"] gives
    // args get, L, M.
    if (it != msg.end() && it->is_array()) {
      for (const auto& element : *it) {
        if (element.is_string()) out.args.push_back(element.get<std::string>());
      }
    }
  }
  return out;
}

RunRequest run_request(const std::vector<std::string>& args) {
  RunRequest out;
  if (args.empty()) return out;
  if (args[0] == "setup") {
    out.kind = RunKind::Setup;
  } else if (args[0] == "get" && args.size() >= 3) {
    out.kind = RunKind::Get;
    out.link = args[1];
    out.mode = args[2];
  }
  return out;
}

bool is_web_address(const std::string& url) { return starts_with(url, "https://") || starts_with(url, "http://"); }

bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::optional<std::string> decode_base64_strict(const std::string& text) {
  // A function-local static, built once even across threads; -1 marks bytes outside the alphabet.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  // Unpadded text is refused; empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    int values[4] = {0, 0, 0, 0};
    int symbols = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[group + i];
      if (c == '=') {
        // Padding only in the last group, after at least two symbols, and
        // nothing but padding after it.
        if (!last || i < 2) return std::nullopt;
        for (int k = i; k < 4; ++k) {
          if (text[group + k] != '=') return std::nullopt;
        }
        break;
      }
      const int v = table[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      values[i] = v;
      ++symbols;
    }
    // Four 6-bit values fill 24 bits, the first in the top six.
    const unsigned bits = (static_cast<unsigned>(values[0]) << 18) | (static_cast<unsigned>(values[1]) << 12) |
                          (symbols > 2 ? static_cast<unsigned>(values[2]) << 6 : 0u) |
                          (symbols > 3 ? static_cast<unsigned>(values[3]) : 0u);
    // Two symbols carry one byte, so the last four bits must be zero: "QQ==" gives "A", "QR==" is
    // refused.
    if (symbols == 2 && (values[1] & 0x0f) != 0) return std::nullopt;
    // Three symbols carry two bytes, so the last two bits must be zero.
    if (symbols == 3 && (values[2] & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (symbols > 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (symbols > 3) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

std::string task_line_script(const std::string& line) {
  // The newline is added here; the call does nothing when the page defines no zembraTask.
  return "window.zembraTask&&window.zembraTask(" + dump_for_script(line + "\n") + ")";
}

std::string save_report_script(bool ok, const std::string& path) {
  nlohmann::ordered_json report;
  report["ok"] = ok;
  report["path"] = path;
  // ordered_json keeps "ok" before "path" in the text.
  return "window.zembraSaved&&window.zembraSaved(" + dump_for_script(report) + ")";
}

std::optional<std::string> choose_home(const char* env_home, const char* database_home) {
  // An empty variable counts as unset, so the database value is used.
  if (env_home != nullptr && env_home[0] != '\0') return std::string(env_home);
  if (database_home != nullptr && database_home[0] != '\0') return std::string(database_home);
  return std::nullopt;
}

std::string output_folder_from(const std::string& videos_dir, const std::string& home, const std::string& product) {
  // Trailing slashes go but the root stays: join("/", "x") is "/x", and home "/home/a/" with an
  // empty videos_dir and product "P" gives "/home/a/Videos/P".
  auto join = [](std::string base, const std::string& name) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base == "/" ? base + name : base + "/" + name;
  };
  return join(videos_dir.empty() ? join(home, "Videos") : videos_dir, product);
}

}  // namespace zembra_app::bridge
