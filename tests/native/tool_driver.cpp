// A small program that runs the download tool of a tools folder once, as the
// bridge does, so that a test can end this program from outside (a kill, a
// system that refuses namespaces) while the tool runs. Arguments: the tools
// folder and the way of containment ("auto" or a way's name); with a third
// argument "quit" it quits (through exit) once the tool sends "started". It
// prints "WAY <name>" for the way it holds the tool in, each line the tool
// sends, and "DONE <ok>" when the run has returned.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "bridge/tool_runner.h"
#include "platform/process.h"

namespace {

const char* way_name(zplatform::Containment way) {
  switch (way) {
    case zplatform::Containment::PidNamespace: return "PidNamespace";
    case zplatform::Containment::UserAndPidNamespace: return "UserAndPidNamespace";
    case zplatform::Containment::Bubblewrap: return "Bubblewrap";
    case zplatform::Containment::Keeper: return "Keeper";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string way = argv[2];
  for (auto w : {zplatform::Containment::PidNamespace, zplatform::Containment::UserAndPidNamespace,
                 zplatform::Containment::Bubblewrap, zplatform::Containment::Keeper})
    if (way == way_name(w)) zplatform::force_containment(w);
  zplatform::StopSignal never;
  const bool quit = argc > 3 && std::strcmp(argv[3], "quit") == 0;
  auto sink = [quit](const std::string& line) {
    std::cout << line << std::endl;
    if (quit && line == "started") std::exit(0);
  };
  // The way is known once the first contained child has been started.
  auto probe = zplatform::run_capture(zplatform::SpawnOptions{{"true"}, std::nullopt, zplatform::Output::Pipe,
                                                             zplatform::Output::Null, true});
  std::cout << "WAY " << (probe ? way_name(zplatform::containment()) : "refused") << std::endl;
  auto result = zembra_app::bridge::run_tool(sink, never, argv[1], {}, false);
  if (!result.ok && !result.lines.empty()) std::cout << result.lines.back() << std::endl;
  std::cout << "DONE " << (result.ok ? 1 : 0) << std::endl;
  return 0;
}
