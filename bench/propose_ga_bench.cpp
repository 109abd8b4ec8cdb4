// Grouping accuracy of `veldra propose` on the loghub sets in bench/loghub:
// each set's 2,000 lines are proposed from, every line is parsed with the
// proposed rulebase, and the lines are grouped by the rule that parses them
// (see bench/loghub/README.md). Prints GA of the template miner and of the
// signature method beside Drain's published figures, with the miner's speed.
//
//   build/propose_ga_bench [DIR]   (DIR defaults to bench/loghub)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/miner.h"
#include "core/propose.h"
#include "core/veldra.h"

namespace {

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The "rulebase" member of a proposal.
std::string rulebase_of(const char *proposal) {
  std::string rb;
  if (!proposal) return rb;
  fjson_object *doc = vdr_json_parse_doc(proposal, strlen(proposal));
  fjson_object *v = nullptr;
  if (doc && fjson_object_object_get_ex(doc, "rulebase", &v)) rb = fjson_object_get_string(v);
  if (doc) fjson_object_put(doc);
  return rb;
}

double ga_of(const std::string &rulebase, const std::vector<std::string> &lines,
             const std::vector<std::string> &truth, double *parsed) {
  std::vector<std::string> tags = vdr_rule_tags(rulebase.c_str(), lines);
  size_t n = 0;
  for (const std::string &t : tags) n += !t.empty();
  *parsed = lines.empty() ? 0 : static_cast<double>(n) / static_cast<double>(lines.size());
  return vdr_grouping_accuracy(truth, tags);
}

} // namespace

int main(int argc, char **argv) {
  const std::string dir = argc > 1 ? argv[1] : VELDRA_SOURCE_DIR "/bench/loghub";
  struct set {
    const char *name;
    double drain;
  } sets[] = {{"HDFS", 0.998}, {"Zookeeper", 0.967}, {"BGL", 0.963}, {"HealthApp", 0.780}};
  printf("%-10s %9s %9s %9s %9s %11s %12s\n", "set", "signature", "miner", "Drain", "parsed",
         "templates", "lines/s");
  double sum_sig = 0, sum_miner = 0, sum_drain = 0;
  for (const set &s : sets) {
    const std::string text = slurp(dir + "/" + s.name + "_2k.log");
    const std::vector<std::string> lines = vdr_text_lines(text);
    const std::vector<std::string> truth =
        vdr_text_lines(slurp(dir + "/" + s.name + "_2k.eventids"));
    if (lines.empty() || lines.size() != truth.size()) {
      fprintf(stderr, "propose_ga_bench: %s: cannot read the set from %s\n", s.name, dir.c_str());
      return 1;
    }
    char *sig = vdr_spec_propose(text.c_str(), nullptr, nullptr);
    double parsed_sig = 0;
    const double ga_sig = ga_of(rulebase_of(sig), lines, truth, &parsed_sig);
    vdr_free(sig);

    // Speed: the miner alone (reading, grouping, rules and their ordering),
    // best of three runs.
    double best = 1e30;
    char *mined = nullptr;
    for (int r = 0; r < 3; ++r) {
      vdr_free(mined);
      auto t0 = std::chrono::steady_clock::now();
      mined = vdr_miner_propose(text.c_str(), nullptr, nullptr);
      auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    size_t templates = 0;
    if (const char *t = mined ? strstr(mined, "\"templates\":") : nullptr)
      templates = strtoul(t + 12, nullptr, 10);
    double parsed = 0;
    const double ga = ga_of(rulebase_of(mined), lines, truth, &parsed);
    vdr_free(mined);
    printf("%-10s %9.3f %9.3f %9.3f %9.3f %11zu %12.0f\n", s.name, ga_sig, ga, s.drain, parsed,
           templates, static_cast<double>(lines.size()) / best);
    sum_sig += ga_sig;
    sum_miner += ga;
    sum_drain += s.drain;
  }
  printf("%-10s %9.3f %9.3f %9.3f\n", "average", sum_sig / 4, sum_miner / 4, sum_drain / 4);
  return 0;
}
