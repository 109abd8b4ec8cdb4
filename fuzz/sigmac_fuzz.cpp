// libFuzzer driver: arbitrary bytes as a `.sigmac` image. The CRC is
// recomputed over the input first, so that mutations reach the range and
// cross-reference checks instead of stopping at the checksum. An image the
// loader accepts is evaluated against a small event with the prefilter forced
// on and off (a mutated image may carry unsound clauses, so the answers are
// not compared). Seeds: fuzz/corpus/sigmac, compiled rule files with their
// prefilter sections.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sigma/sigma_format.h"
#include "sigma/sigma_match.h"

namespace {

const char *lookup(void *, const char *name, uint32_t len, size_t *out) {
  // Every field holds the same text, so that needles, numbers and networks
  // can all be met.
  static const char kValue[] = "10.1.2.3 powershell -enc 42 /tmp/x.sh";
  (void)name;
  (void)len;
  *out = sizeof kValue - 1;
  return kValue;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  uint8_t *buf = static_cast<uint8_t *>(malloc(size));
  if (!buf) return 0;
  memcpy(buf, data, size);
  const uint32_t crc = sigma_crc32c(buf, size - 4);
  memcpy(buf + size - 4, &crc, 4);
  sigma_db_t db{};
  if (sigma_db_load_buffer(buf, size, &db) != SIGMA_OK) {
    free(buf);
    return 0;
  }
  sigma_eval_t *ev = sigma_eval_create(&db);
  if (ev) {
    sigma_hit_t a[64], b[64];
    sigma_eval_set_prefilter(ev, SIGMA_PREFILTER_OFF);
    sigma_eval_run(ev, lookup, nullptr, a, 64);
    sigma_eval_set_prefilter(ev, SIGMA_PREFILTER_ALWAYS);
    sigma_eval_run(ev, lookup, nullptr, b, 64);
    sigma_eval_free(ev);
  }
  sigma_db_free(&db);
  return 0;
}
