// Option reading shared by the commands: options one at a time; a value
// option takes the next argument whatever it looks like, or the text after
// "=" when a long form is written "--name=VALUE"; a repeated option
// overwrites the earlier value (option_syntax::every keeps them all); short
// forms are exact words. Anything not recognised is a usage error, never
// skipped.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

struct cli_option {
  const char *short_name; // "-r", or null
  const char *long_name;  // "--rulebase"
  bool takes_value;
};

// What a value option given as the last argument leads to.
enum class missing_value {
  needs_value, // "PREFIX: OPT needs a value"
  unknown      // not recognised: "PREFIX: unknown option 'OPT'"
};

enum class parse_result { ok, help, error };

// How one command reads its arguments.
struct option_syntax {
  int first = 2;                  // index of the first argument to read
  missing_value mode = missing_value::needs_value;
  const char *prefix = "veldra";  // begins every message
  // Where the one argument that is not an option goes ("-" counts as one);
  // null when the command takes none, so that such an argument is unknown.
  const char **operand = nullptr;
  // When set, every value given is also appended here with its option's
  // index, in the order given (for options that may be repeated).
  std::vector<std::pair<size_t, const char *>> *every = nullptr;
};

// Fills values[i] with the value of opts[i] (switches get their own word), or
// leaves it untouched when the option is absent. "-h"/"--help" print the usage
// to standard output and give help; a bad option, a missing or unwanted
// value, or a second operand prints its message and gives error.
parse_result parse_args(int argc, char **argv, const cli_option *opts, size_t n_opts,
                        const char **values, const option_syntax &syntax);

// The common case: options from argv[2] on, no operand, "veldra: " messages.
inline parse_result parse_options(int argc, char **argv, const cli_option *opts, size_t n_opts,
                                  const char **values, missing_value mode) {
  option_syntax s;
  s.mode = mode;
  return parse_args(argc, argv, opts, n_opts, values, s);
}

// Exit status for a parse result other than ok: 0 after help, 3 after error.
inline int parse_exit(parse_result r) { return r == parse_result::help ? 0 : 3; }
