// `veldra translate`: a rulebase's field names rewritten to ECS names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/options.h"
#include "core/translate.h"
#include "core/veldra.h"

namespace {

enum { OPT_RULEBASE, OPT_ALIASES, OPT_PARSER, OPT_OUT, OPT_COUNT };

// All four options take a value; --aliases, --parser and --out may each be left out.
const cli_option kOptions[OPT_COUNT] = {
    {"-r", "--rulebase", true},
    {nullptr, "--aliases", true},
    {nullptr, "--parser", true},
    {"-o", "--out", true},
};

// The rulebase path's last component without its last extension, cut to
// 127 bytes: the name an overlay's parser key is guessed from.
std::string file_stem(const char *path) {
  // Only '/' separates components; for "/etc/rules/linux-sshd.rulebase" the stem is "linux-sshd".
  const char *slash = strrchr(path, '/');
  std::string name(slash ? slash + 1 : path);
  // The cut comes before the dot search, so a dot lying past byte 127 is not seen and the name
  // keeps its first 127 bytes; "x.tar.gz" gives "x.tar", and a name with no dot is kept whole.
  if (name.size() > 127) name.resize(127);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

} // namespace

int cmd_translate(int argc, char **argv) {
  const char *v[OPT_COUNT] = {};
  parse_result pr = parse_options(argc, argv, kOptions, OPT_COUNT, v, missing_value::needs_value);
  if (pr != parse_result::ok) return parse_exit(pr);
  if (!v[OPT_RULEBASE]) {
    fputs("veldra: translate needs --rulebase\n", stderr);
    return 3;
  }
  // The output is compared with both inputs, the aliases file included when one is given.
  if (refuse_output_over_inputs(v[OPT_OUT], {v[OPT_RULEBASE], v[OPT_ALIASES]}) != 0) return 3;
  char *rulebase = read_text_file(v[OPT_RULEBASE]);
  if (!rulebase) return 3;
  vdr_alias_overlay *overlay = nullptr;
  if (v[OPT_ALIASES]) {
    char *overlay_text = read_text_file(v[OPT_ALIASES]);
    if (!overlay_text) {
      free(rulebase);
      return 3;
    }
    // On success overlay owns the parsed aliases and is released after the translation;
    // overlay_text is not needed beyond the parse.
    const int rc = vdr_alias_overlay_parse(overlay_text, &overlay);
    free(overlay_text);
    if (rc != 0) {
      fputs("veldra: translate failed (bad aliases JSON?)\n", stderr);
      free(rulebase);
      return 3;
    }
  }

  const char *parser = v[OPT_PARSER];
  char *guessed = nullptr;
  // A parser is guessed only with an overlay, with --parser absent or "auto", and with a rulebase
  // that has a file name; without an overlay an "auto" value is passed on unchanged.
  if (overlay && (!parser || strcmp(parser, "auto") == 0) && strcmp(v[OPT_RULEBASE], "-") != 0) {
    guessed = vdr_ecs_guess_parser_in(overlay, file_stem(v[OPT_RULEBASE]).c_str());
    // When nothing is guessed, parser becomes null and the message says so.
    fprintf(stderr, "translate: parser=%s\n", guessed ? guessed : "(baked+hints)");
    parser = guessed;
  }

  char *text = vdr_ecs_translate_with(rulebase, overlay, parser);
  // guessed is released only after the translation, because parser may point at it.
  vdr_free(guessed);
  vdr_alias_overlay_free(overlay);
  free(rulebase);
  if (!text) {
    fputs("veldra: translate failed (bad aliases JSON?)\n", stderr);
    return 3;
  }
  int rc = write_output(v[OPT_OUT], text, strlen(text)) == 0 ? 0 : 3;
  vdr_free(text);
  return rc;
}
