// `veldra spec`: a rulebase from a field-extraction spec.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/options.h"
#include "core/veldra.h"

namespace {

enum { OPT_SPEC, OPT_OUT, OPT_COUNT };

// Both options take a value; --spec has no short form, and an absent --out leaves the output path
// null, which write_output sends to standard output.
const cli_option kOptions[OPT_COUNT] = {
    {nullptr, "--spec", true},
    {"-o", "--out", true},
};

} // namespace

int cmd_spec(int argc, char **argv) {
  const char *v[OPT_COUNT] = {};
  parse_result pr = parse_options(argc, argv, kOptions, OPT_COUNT, v, missing_value::unknown);
  if (pr != parse_result::ok) return parse_exit(pr);
  if (!v[OPT_SPEC]) {
    fputs("veldra: spec needs --spec\n", stderr);
    return 3;
  }
  // The check runs before the spec is read, so the output can never replace the spec it comes
  // from; a spec of "-" is compared through standard input's own descriptor.
  if (refuse_output_over_inputs(v[OPT_OUT], {v[OPT_SPEC]}) != 0) return 3;
  char *spec = read_text_file(v[OPT_SPEC]);
  if (!spec) return 3;
  char *rulebase = nullptr, *error = nullptr;
  int rc = vdr_spec_emit(spec, &rulebase, &error);
  free(spec);
  if (rc != 0) {
    // The engine's message may be null or empty, in which case a fixed text stands in; error is
    // released on the failing and the succeeding path alike.
    fprintf(stderr, "veldra: %s\n", error && *error ? error : "spec failed");
    vdr_free(error);
    return 3;
  }
  vdr_free(error);
  rc = write_output(v[OPT_OUT], rulebase, strlen(rulebase));
  vdr_free(rulebase);
  // Any failure to write the rulebase, like every other failure here, ends with status 3.
  return rc == 0 ? 0 : 3;
}
