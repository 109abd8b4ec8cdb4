// `veldra propose`: typed spans of sample lines, clustered and named.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/options.h"
#include "core/miner.h"
#include "core/propose.h"
#include "core/translate.h"
#include "core/veldra.h"

namespace {

enum { OPT_SAMPLES, OPT_ALIASES, OPT_PARSER, OPT_OUT, OPT_METHOD, OPT_MAX_LINES, OPT_COUNT };

const cli_option kOptions[OPT_COUNT] = {
    {"-s", "--samples", true},
    {nullptr, "--aliases", true},
    {nullptr, "--parser", true},
    {"-o", "--out", true},
    {nullptr, "--method", true},
    {nullptr, "--max-lines", true},
};

// The samples as far as a proposal uses them: the first `max` used lines
// go to `take` (whole, without the line feed), later lines are only counted,
// so memory does not grow with lines that are not used.
struct samples_read {
  size_t max = 0;
  std::function<bool(std::string_view)> take; // false: out of memory
  size_t used = 0;  // used lines taken
  size_t total = 0; // used lines in the whole input
};

bool read_samples(const char *path, samples_read &out) {
  const bool is_stdin = strcmp(path, "-") == 0;
  const char *what = is_stdin ? "stdin" : path;
  FILE *f = is_stdin ? stdin : fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "veldra: cannot open %s: %s\n", path, strerror(errno));
    return false;
  }
  struct stat st;
  if (!is_stdin && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    fprintf(stderr, "veldra: cannot open %s: %s\n", path, strerror(EISDIR));
    return false;
  }
  const size_t max = out.max;
  static char chunk[65536];
  size_t offset = 0;      // bytes read before this chunk
  std::string line;       // the line being read, while lines are taken
  std::string line_head;  // the start of the line being read (up to 2 bytes)
  size_t line_len = 0;
  bool collecting = max > 0, ok = true, oom = false;
  auto end_line = [&]() {
    // Two bytes decide: a used line is not a lone "\r".
    if (vdr_propose_line_used(line_head.data(), line_len < 2 ? line_len : 2)) {
      ++out.total;
      if (collecting) {
        ++out.used;
        if (!out.take(line)) oom = true;
      }
    }
    line_len = 0;
    line_head.clear();
    line.clear();
  };
  for (;;) {
    size_t n = fread(chunk, 1, sizeof chunk, f);
    if (n == 0) break;
    if (const void *z = memchr(chunk, '\0', n)) {
      fprintf(stderr, "veldra: %s holds a zero byte at offset %zu; it is not text and is refused\n",
              what, offset + static_cast<size_t>(static_cast<const char *>(z) - chunk));
      ok = false;
      break;
    }
    size_t p = 0;
    while (p < n) {
      const char *nl = static_cast<const char *>(memchr(chunk + p, '\n', n - p));
      const size_t end = nl ? static_cast<size_t>(nl - chunk) : n;
      if (collecting) line.append(chunk + p, end - p);
      for (size_t k = p; k < end && line_head.size() < 2; ++k) line_head += chunk[k];
      line_len += end - p;
      p = end;
      if (nl) {
        ++p;
        end_line();
        if (oom) break;
        if (collecting && out.used == max) collecting = false;
      }
    }
    offset += n;
    if (oom) break;
  }
  if (ok && ferror(f)) {
    fprintf(stderr, "veldra: read error on %s: %s\n", what, strerror(errno ? errno : EIO));
    ok = false;
  }
  if (ok && !oom && line_len > 0) end_line();
  if (oom) {
    fputs("veldra: propose failed\n", stderr);
    ok = false;
  }
  if (!is_stdin) fclose(f);
  return ok;
}

// The samples path's last component, cut to 127 bytes and at its last ".":
// the name an overlay's parser key is guessed from.
std::string file_stem(const char *path) {
  const char *slash = strrchr(path, '/');
  std::string name(slash ? slash + 1 : path);
  if (name.size() > 127) name.resize(127);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

} // namespace

int cmd_propose(int argc, char **argv) {
  const char *v[OPT_COUNT] = {};
  parse_result pr = parse_options(argc, argv, kOptions, OPT_COUNT, v, missing_value::unknown);
  if (pr != parse_result::ok) return parse_exit(pr);
  if (!v[OPT_SAMPLES]) {
    fputs("veldra: propose needs --samples\n", stderr);
    return 3;
  }
  const bool samples_stdin = strcmp(v[OPT_SAMPLES], "-") == 0;
  if (samples_stdin && v[OPT_ALIASES] && strcmp(v[OPT_ALIASES], "-") == 0) {
    fputs("veldra: stdin can feed only one input; name a file for the other\n", stderr);
    return 3;
  }
  if (refuse_output_over_inputs(v[OPT_OUT], {v[OPT_SAMPLES], v[OPT_ALIASES]}) != 0) return 3;
  // The method and the number of lines it reads.
  const bool signature = v[OPT_METHOD] && strcmp(v[OPT_METHOD], "signature") == 0;
  if (v[OPT_METHOD] && !signature && strcmp(v[OPT_METHOD], "miner") != 0) {
    fprintf(stderr, "veldra: --method takes miner or signature, not '%s'\n", v[OPT_METHOD]);
    return 3;
  }
  size_t max_lines = signature ? vdr_propose_max_lines() : SIZE_MAX;
  if (const char *m = v[OPT_MAX_LINES]) {
    char *end = nullptr;
    errno = 0;
    unsigned long long n = *m >= '0' && *m <= '9' ? strtoull(m, &end, 10) : 0;
    if (!end || *end || errno || n == 0) {
      fprintf(stderr, "veldra: --max-lines takes a whole number from 1 up, not '%s'\n", m);
      return 3;
    }
    if (n < max_lines) max_lines = static_cast<size_t>(n);
  }
  // The overlay is refused before any work when it is not one JSON object.
  vdr_alias_overlay *overlay = nullptr;
  if (v[OPT_ALIASES]) {
    char *text = read_text_file(v[OPT_ALIASES]);
    if (!text) return 3;
    const int rc = vdr_alias_overlay_parse(text, &overlay);
    free(text);
    if (rc == -1) {
      fprintf(stderr, "veldra: propose failed (bad aliases JSON: %s is not one JSON object)\n",
              v[OPT_ALIASES]);
      return 3;
    }
    if (rc != 0) {
      fputs("veldra: propose failed\n", stderr);
      return 3;
    }
  }
  const char *parser = v[OPT_PARSER];
  char *guessed = nullptr;
  if (overlay && !samples_stdin && (!parser || strcmp(parser, "auto") == 0)) {
    guessed = vdr_ecs_guess_parser_in(overlay, file_stem(v[OPT_SAMPLES]).c_str());
    parser = guessed;
  }

  samples_read samples;
  samples.max = max_lines;
  std::string text;             // the signature method's lines
  vdr_miner *miner = nullptr;   // the miner's state
  if (signature) {
    samples.take = [&](std::string_view line) {
      text.append(line);
      text += '\n';
      return true;
    };
  } else {
    miner = vdr_miner_new(overlay, parser);
    if (!miner) {
      fputs("veldra: propose failed\n", stderr);
      vdr_free(guessed);
      vdr_alias_overlay_free(overlay);
      return 3;
    }
    samples.take = [&](std::string_view line) {
      return vdr_miner_add(miner, line.data(), line.size()) == 0;
    };
  }
  const bool read_ok = read_samples(v[OPT_SAMPLES], samples);
  char *proposal = nullptr;
  if (read_ok) {
    if (samples.total > samples.used)
      fprintf(stderr, "veldra: propose used the first %zu of %zu sample lines\n", samples.used,
              samples.total);
    proposal = signature ? vdr_spec_propose_with(text.c_str(), overlay, parser)
                         : vdr_miner_result(miner);
    if (!proposal) fputs("veldra: propose failed\n", stderr);
  }
  vdr_miner_free(miner);
  vdr_free(guessed);
  vdr_alias_overlay_free(overlay);
  if (!proposal) return 3;
  int rc = write_output(v[OPT_OUT], proposal, strlen(proposal)) == 0 ? 0 : 3;
  vdr_free(proposal);
  return rc;
}
