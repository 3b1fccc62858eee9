// The command line: options c, v, u and d, with one or two leading dashes.
#pragma once

#include <string>
#include <vector>

namespace agent::app {

inline constexpr const char* kVersion = "2.4.2";

struct Options {
  std::string c;   // configuration file
  bool v = false;  // show version
  bool u = false;  // upload mode
  std::string d;   // document of the upload mode
};

struct ParsedOptions {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Options options;
  std::string error;  // the parser's error line, for kError
};

// Default of c: the directory of argv[0] taken twice, made absolute, then "/etc/cfg.json";
// "etc/cfg.json" when it cannot be made absolute.
std::string DefaultConfigPath(const std::string& argv0);

// Parses the arguments after the program name. Parsing stops at the first argument that is not
// an option, or after "--".
ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& default_c);

// Every option with its kind, usage text and non-empty default.
std::string Usage(const std::string& program, const std::string& default_c);

}  // namespace agent::app
