// Cost of `veldra translate` per rule: the rewrite of vendor field names on
// rulebases of growing size under one prefix with many names, so that a
// rewrite that is not linear in its input shows at once.
#include <benchmark/benchmark.h>

#include <string>

#include "core/translate.h"
#include "core/veldra.h"

namespace {

std::string make_rulebase(size_t rules) {
  std::string rb = "version=2\nprefix=";
  for (int i = 0; i < 200; ++i) rb += "%f" + std::to_string(i) + ":word% ";
  rb += "\ntype=@ep:%srcip:ipv4% %srcport:number%\n";
  for (size_t i = 0; i < rules; ++i)
    rb += "rule=fw:" + std::to_string(i) +
          " %.:@ep% %dstip:ipv4% %user:word% %action:word% %source.ip:word% %msg:rest%\n";
  return rb;
}

void BM_Translate(benchmark::State &state) {
  const std::string rb = make_rulebase(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    char *t = vdr_ecs_translate(rb.c_str(), nullptr, nullptr);
    benchmark::DoNotOptimize(t);
    vdr_free(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rb.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Translate)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN);

// An alias overlay of n names in "global" and n in one "by_parser" map: read
// once and looked up per name, its cost must grow with n, not n * n.
void BM_TranslateOverlayKeys(benchmark::State &state) {
  const int64_t n = state.range(0);
  std::string ov = "{\"by_parser\":{\"fw\":{";
  for (int64_t i = 0; i < n; ++i) ov += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"source.ip\"";
  ov += "}},\"global\":{";
  for (int64_t i = 0; i < n; ++i) ov += (i ? ",\"g" : "\"g") + std::to_string(i) + "\":\"host.ip\"";
  ov += "}}";
  const std::string rb = make_rulebase(100);
  for (auto _ : state) {
    char *t = vdr_ecs_translate(rb.c_str(), ov.c_str(), "fw");
    benchmark::DoNotOptimize(t);
    vdr_free(t);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_TranslateOverlayKeys)->RangeMultiplier(4)->Range(1000, 64000)->Complexity(benchmark::oN);

// A field spec with n annotations is refused ("too many annotations"); the
// reading that comes before the refusal grows with n, not n * n.
void BM_SpecManyAnnotations(benchmark::State &state) {
  const int64_t n = state.range(0);
  std::string spec = R"({"tag":"t","segments":[{"field":"message","type":"rest"}],"annotations":{)";
  for (int64_t i = 0; i < n; ++i) spec += (i ? ",\"labels.a" : "\"labels.a") + std::to_string(i) + "\":\"v\"";
  spec += "}}";
  for (auto _ : state) {
    char *rb = nullptr, *err = nullptr;
    benchmark::DoNotOptimize(vdr_spec_emit(spec.c_str(), &rb, &err));
    vdr_free(rb);
    vdr_free(err);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_SpecManyAnnotations)->RangeMultiplier(4)->Range(1000, 64000)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
