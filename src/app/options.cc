/*
 * Parses the command line against a fixed flag table and builds the matching usage text.
 * ParseOptions reads the arguments in order, splits off an optional =value, looks the name up in
 * kFlags and sets the switch or string option. The first error or help request returns at once
 * with what was set so far. Usage walks the same table, so both stay in step.
 */
#include "app/options.h"

#include <fmt/format.h>

#include "common/path.h"

namespace agent::app {

namespace {

// A switch takes no separate argument; only an attached =value is read, as a boolean.
struct Flag {
  const char* name;
  bool is_switch;
  const char* usage;
};

// In name order, as the usage text lists them.
constexpr Flag kFlags[] = {
    {"c", false, "configuration file, json format"},
    {"d", false, "post data"},
    {"u", true, "upload data"},
    {"v", true, "show version"},
};

// Only these twelve spellings are accepted. Anything else, the empty string included, leaves *out
// untouched and returns false.
bool ParseBool(const std::string& s, bool* out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return *out = true, true;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return *out = false, true;
  return false;
}

}  // namespace

std::string DefaultConfigPath(const std::string& argv0) {
  // For example, argv0 "/opt/a/bin/agent" gives the directory "/opt/a", and so
  // "/opt/a/etc/cfg.json".
  auto abs = common::AbsPath(common::DirName(common::DirName(argv0)));
  if (!abs.ok()) return "etc/cfg.json";
  return abs.value() + "/etc/cfg.json";
}

ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& default_c) {
  ParsedOptions out;
  out.options.c = default_c;
  auto fail = [&](std::string msg) {
    out.outcome = ParsedOptions::Outcome::kError;
    out.error = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument without a leading dash ends parsing, and the arguments after it
    // are left unread.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    // "---x" and "-=x" are refused here rather than looked up.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
      if (name == f.name) flag = &f;
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        out.outcome = ParsedOptions::Outcome::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->is_switch) {
      bool on = true;
      if (has_value && !ParseBool(value, &on))
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      (name == "v" ? out.options.v : out.options.u) = on;
      continue;
    }
    if (!has_value) {
      // A string flag without =value takes the next argument whatever it looks like, so "-c -v"
      // sets c to "-v".
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    (name == "c" ? out.options.c : out.options.d) = value;
  }
  return out;
}

std::string Usage(const std::string& program, const std::string& default_c) {
  std::string s = fmt::format("Usage of {}:\n", program);
  for (const Flag& f : kFlags) {
    if (f.is_switch) {
      s += fmt::format("  -{}\t{}\n", f.name, f.usage);
      continue;
    }
    s += fmt::format("  -{} string\n    \t{}", f.name, f.usage);
    // Only c ever shows a default; d never does.
    if (std::string(f.name) == "c" && !default_c.empty()) s += fmt::format(" (default \"{}\")", default_c);
    s += '\n';
  }
  return s;
}

}  // namespace agent::app
