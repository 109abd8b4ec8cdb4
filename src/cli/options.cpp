// Option reading shared by the commands.
#include "cli/options.h"

#include <cstdio>
#include <cstring>

#include "cli/usage.h"

namespace {

// The option named by arg: an exact short or long form, or a long form
// followed by "=" (then *inline_value points after it).
const cli_option *find_option(const char *arg, const cli_option *opts, size_t n_opts, size_t *k,
                              const char **inline_value) {
  *inline_value = nullptr;
  // Options are tried in table order; the first entry whose short name or long name equals arg
  // wins, so a table listing the same word twice always resolves to the earlier entry.
  for (size_t i = 0; i < n_opts; ++i) {
    const cli_option &o = opts[i];
    if ((o.short_name && strcmp(arg, o.short_name) == 0) || strcmp(arg, o.long_name) == 0) {
      *k = i;
      return &o;
    }
    const size_t n = strlen(o.long_name);
    // Example: long_name "--out" gives n = 5, and "--out=x" has '=' at arg[5], so the value is
    // "x"; "--outfile" fails because arg[5] is 'f'. The exact comparison needs no '=' check
    // because it only matches the whole word.
    if (strncmp(arg, o.long_name, n) == 0 && arg[n] == '=') {
      *k = i;
      *inline_value = arg + n + 1;
      return &o;
    }
  }
  return nullptr;
}

} // namespace

parse_result parse_args(int argc, char **argv, const cli_option *opts, size_t n_opts,
                        const char **values, const option_syntax &syntax) {
  const char *prefix = syntax.prefix;
  for (int i = syntax.first; i < argc; ++i) {
    const char *arg = argv[i];
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      print_usage(stdout);
      return parse_result::help;
    }
    // A word not starting with '-', or "-" itself, becomes the operand before any option lookup. A
    // value consumed through ++i below is skipped by the loop and never reaches this test.
    if (syntax.operand && (arg[0] != '-' || strcmp(arg, "-") == 0)) {
      if (*syntax.operand) {
        fprintf(stderr, "%s: unexpected argument '%s' after '%s'\n", prefix, arg, *syntax.operand);
        return parse_result::error;
      }
      *syntax.operand = arg;
      continue;
    }
    size_t k = 0;
    const char *inline_value = nullptr;
    const cli_option *hit = find_option(arg, opts, n_opts, &k, &inline_value);
    if (hit && inline_value) {
      if (!hit->takes_value) {
        fprintf(stderr, "%s: %s takes no value\n", prefix, hit->long_name);
        return parse_result::error;
      }
      // "--name=" with nothing after the '=' is refused rather than stored as an empty value.
      if (!*inline_value) {
        fprintf(stderr, "%s: %s needs a value\n", prefix, hit->long_name);
        return parse_result::error;
      }
      values[k] = inline_value;
      if (syntax.every) syntax.every->emplace_back(k, inline_value);
      continue;
    }
    if (hit && hit->takes_value && i + 1 >= argc) {
      if (syntax.mode == missing_value::needs_value) {
        fprintf(stderr, "%s: %s needs a value\n", prefix, arg);
        return parse_result::error;
      }
      // Under missing_value::unknown, dropping the hit sends a value option given last to the
      // unknown-option message below.
      hit = nullptr;
    }
    if (!hit) {
      fprintf(stderr, "%s: unknown option '%s'\n", prefix, arg);
      return parse_result::error;
    }
    // A switch stores its own word, so values[k] is non-null whenever it was given. A value option
    // takes argv[i + 1] unchecked, even "-h" or another option.
    values[k] = hit->takes_value ? argv[++i] : arg;
    if (syntax.every) syntax.every->emplace_back(k, values[k]);
  }
  return parse_result::ok;
}
