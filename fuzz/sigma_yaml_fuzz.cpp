// libFuzzer driver: arbitrary text as a Sigma rule file (compiled and
// linted) and as a processing pipeline file. Besides the sanitizers it checks
// that a refused rule file always says why and that the lint always answers
// with JSON.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sigma/compile.h"
#include "sigma/pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  uint8_t *img = nullptr;
  size_t n = 0;
  char *corr = nullptr, *side = nullptr, *err = nullptr;
  int rc = sg_compile_n(text, size, &img, &n, &corr, &side, &err);
  if (rc != 0 && (!err || !*err)) abort();
  free(img);
  free(corr);
  free(side);
  free(err);

  // The same text through a pipeline that maps every family, so the mapping
  // and the taxonomy gate see it too.
  sg_pipeline p;
  if (sg_pipeline_load("ecs_windows", p).empty()) {
    sg_compile_options o;
    o.pipelines = &p;
    o.n_pipelines = 1;
    o.allow_unmapped = size % 2 == 0;
    rc = sg_compile_opt(text, size, &o, &img, &n, nullptr, nullptr, &err);
    if (rc != 0 && (!err || !*err)) abort();
    free(img);
    free(err);
  }

  const std::string z(text, size); // the lint reads a C string
  char *lint = sg_lint_json(z.c_str(), "linux-sshd", nullptr);
  if (!lint || lint[0] != '{') abort();
  sg_str_free(lint);

  sg_pipeline q;
  std::string why = sg_pipeline_parse(std::string_view(text, size), "fuzz.yml", q);
  if (!why.empty() && why.compare(0, 8, "fuzz.yml") != 0) abort();
  return 0;
}
