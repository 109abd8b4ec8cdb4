// The .sigmac image: CRC-32C, exact layout, round trip byte for byte with
// zero gaps, every load check with its error code (overflowing runs, negative
// CIDR index, prefix wider than the address, unterminated names), version 4,
// regular expressions, file loading, and memory bounded by the image.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <new>
#include <string>

#include <fstream>
#include <sstream>

#include "sigma/compile.h"
#include "sigma/sigma_format.h"
#include "sigma/sigma_match.h"
#include "sigma_builder.h"

// The replacement operators below pair operator new with free() on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts the bytes requested through operator new while armed, to check
// that loading stays within a bound proportional to the image.
static std::atomic<bool> g_count{false};
// Running total of bytes requested through the replacement operators below; each test that reads
// it zeroes it just before arming g_count and disarms right after the code it measures.
static std::atomic<uint64_t> g_new_bytes{0};
// Counts the request only while armed, then takes the memory from malloc so the matching operator
// delete can release it with free. A zero-byte request asks malloc for one byte, so every
// successful call still returns a distinct non-null pointer.
void *operator new(size_t n) {
  if (g_count) g_new_bytes += n;
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Array allocations go through the scalar operator, so they are counted the same way.
void *operator new[](size_t n) { return operator new(n); }
// Counts the bytes like the throwing form but returns null on failure instead of throwing.
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  if (g_count) g_new_bytes += n;
  return std::malloc(n ? n : 1);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }

namespace {

using sigma_test::builder;
using sigma_test::fix_crc;
using sigma_test::load;

const uint8_t kNet10[4] = {10, 0, 0, 0};

// A database that uses every section.
builder full_builder() {
  builder b;
  b.rules.reserve(4);
  // The returned index is what the CIDR predicate of rule r1 carries in its value_id; the "cidr
  // index" case sets it to 1, equal to the CIDR count, to be refused.
  uint32_t c = b.cidr(4, 8, kNet10);
  // Rule r0 gets predicates 0 to 2 in two selections ANDed by its condition tokens, so rule r1's
  // CIDR predicate is predicate 3, as the check after the unedited load confirms.
  uint32_t r0 = b.rule(7, {{{"event.category", SIGMA_OP_EQ, "process"}},
                           {{"process.name", SIGMA_OP_CONTAINS, "mimikatz", 0, 0},
                            {"process.name", SIGMA_OP_ENDSWITH, ".exe", 1, 0}}},
                       {{SIGMA_C_SEL, 0}, {SIGMA_C_SEL, 1}, {SIGMA_C_AND, 0}});
  uint32_t r1 = b.rule(9, {{{"source.ip", SIGMA_OP_CIDR, "", 0, 0, 0, c},
                            {"destination.port", SIGMA_OP_GT, "", 0, 1, 1024}}});
  b.rules[r0].mitre_id = b.value("T1003");
  b.rules[r1].name_id = b.value("Odd port");
  b.bucket("process", {r0});
  b.bucket("", {r1});
  // One clause count per rule, in rule order; every needle reference and fwit entry must name a
  // clause below its rule's count.
  b.rule_clauses = {1, 1};
  b.needle("mimikatz", {{r0, "process.name", 0}});
  // A single fwit entry restating rule r1's destination.port > 1024 predicate as clause 0; the
  // fwit cases in CrossReferenceChecks each break one of its fields.
  sigma_fwit_t w{};
  w.rule_idx = r1, w.field_id = uint16_t(b.field("destination.port")), w.clause_idx = 0;
  w.op = SIGMA_OP_GT, w.ival = 1024;
  b.fwit.push_back(w);
  return b;
}

// memcpy reads the word regardless of its alignment within the vector.
uint32_t u32_at(const std::vector<uint8_t> &img, size_t off) {
  uint32_t v;
  std::memcpy(&v, img.data() + off, 4);
  return v;
}
void put_u32(std::vector<uint8_t> &img, size_t off, uint32_t v) { std::memcpy(img.data() + off, &v, 4); }

TEST(SigmaDb, Crc32cKnownVector) {
  // The first expectation is the well-known CRC-32C check value for the nine digits; an empty
  // input yields zero.
  EXPECT_EQ(sigma_crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(sigma_crc32c("", 0), 0u);
  std::string longer(1000, 'x');
  // The 8-byte stride and the byte tail agree.
  uint32_t bytewise = 0xFFFFFFFFu;
  // Reference CRC-32C one bit at a time: start from all ones, shift right and XOR the reflected
  // Castagnoli polynomial on each set low bit, then complement at the end.
  for (unsigned char ch : longer) {
    bytewise ^= ch;
    for (int k = 0; k < 8; k++) bytewise = (bytewise & 1) ? (bytewise >> 1) ^ 0x82F63B78u : bytewise >> 1;
  }
  EXPECT_EQ(sigma_crc32c(longer.data(), longer.size()), ~bytewise);
}

TEST(SigmaDb, LayoutOfASmallImage) {
  builder b = full_builder();
  std::vector<uint8_t> img = b.image();
  sigma_header_t h;
  std::memcpy(&h, img.data(), sizeof h);
  // Together with the next check, this pins the order in which the magic's bytes are written into
  // the image.
  EXPECT_EQ(h.magic, 0x53474D41u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(img.data()), 4), "AMGS");
  EXPECT_EQ(h.version, 5u);
  EXPECT_EQ(h.total_len, img.size());
  // Sections follow a 144-byte header, each starting where the one before ends, with record sizes
  // 8, 8, 24, 8, 8 and 32 bytes.
  EXPECT_EQ(h.off_fields, 144u);
  EXPECT_EQ(h.off_values, 144u + 8 * b.fields.size());
  EXPECT_EQ(h.off_preds, h.off_values + 8 * b.values.size());
  EXPECT_EQ(h.off_sels, h.off_preds + 24 * b.preds.size());
  EXPECT_EQ(h.off_cond, h.off_sels + 8 * b.sels.size());
  EXPECT_EQ(h.off_rules, h.off_cond + 8 * b.cond.size());
  EXPECT_EQ(h.off_cidrs, h.off_rules + 32 * b.rules.size());
  // The single 20-byte CIDR record ends off the 8-byte grid, so the bucket keys start at its end
  // rounded up to a multiple of 8; two buckets of 8-byte keys and 8-byte runs then place the
  // bucket indexes 32 bytes on.
  const uint32_t a = (h.off_cidrs + 20 + 7) & ~7u;
  EXPECT_EQ(h.off_bucket_keys, a);
  EXPECT_EQ(h.off_buckets, a + 16);
  EXPECT_EQ(h.off_bucket_idx, a + 32);
  // Two 4-byte bucket indexes take 8 bytes, rounded up to 8 again for the needle table.
  EXPECT_EQ(h.off_litndl, ((a + 32 + 8) + 7) & ~7u);
  EXPECT_EQ(h.off_litpost, h.off_litndl + 8);
  EXPECT_EQ(h.off_litpost_ref, h.off_litpost + 8);
  // No litav entries, so that section's offset is zero rather than a position.
  EXPECT_EQ(h.off_litav, 0u);
  EXPECT_EQ(h.off_rule_clauses, h.off_litpost_ref + 8);
  // Two one-byte clause counts leave the fwit section to start at the next multiple of 8.
  EXPECT_EQ(h.off_fwit, (h.off_rule_clauses + 2 + 7) & ~7u);
  EXPECT_EQ(h.off_strpool, h.off_fwit + 16);
  EXPECT_EQ(h.strpool_len, b.pool.size());
  // The image ends with the string pool followed by a 4-byte CRC over every byte before it.
  EXPECT_EQ(img.size(), h.off_strpool + b.pool.size() + 4);
  EXPECT_EQ(u32_at(img, img.size() - 4), sigma_crc32c(img.data(), img.size() - 4));
}

TEST(SigmaDb, RoundTripIsByteExactWithZeroGaps) {
  builder b = full_builder();
  std::vector<uint8_t> img = b.image();
  // Zero-initialized so the loader starts from an empty view.
  sigma_db_t db{};
  ASSERT_EQ(load(img, &db), SIGMA_OK);
  // The views hold the same records.
  ASSERT_EQ(db.n_preds, b.preds.size());
  EXPECT_EQ(std::memcmp(db.preds, b.preds.data(), 24 * b.preds.size()), 0);
  EXPECT_EQ(std::memcmp(db.rules, b.rules.data(), 32 * b.rules.size()), 0);
  EXPECT_EQ(std::string(db.strpool, db.strpool_len), b.pool);
  // The empty-key bucket was added second, at index 1.
  EXPECT_EQ(db.av_bucket, 1u);
  EXPECT_EQ(db.cat_field_id, b.field("event.category"));
  ASSERT_NE(db.rule_clauses, nullptr);
  // Written again from the views, the image is the same.
  uint8_t *again = nullptr;
  size_t n = 0;
  ASSERT_EQ(sigma_db_serialize(&db, &again, &n), SIGMA_OK);
  ASSERT_EQ(n, img.size());
  EXPECT_EQ(std::memcmp(again, img.data(), n), 0);
  std::free(again);
  sigma_db_free(&db);
  // Freeing clears the backing pointer.
  EXPECT_EQ(db.backing, nullptr);

  // Every byte outside the header, the sections, the pool and the CRC is zero.
  sigma_header_t h;
  std::memcpy(&h, img.data(), sizeof h);
  std::vector<bool> used(img.size(), false);
  // Marks the bytes each header offset and count cover; counts are widened to 64 bits before
  // multiplying so the extents cannot wrap.
  auto mark = [&](uint32_t off, uint64_t bytes) {
    for (uint64_t i = 0; i < bytes; i++) used[off + i] = true;
  };
  mark(0, 144);
  mark(h.off_fields, 8ull * h.n_fields);
  mark(h.off_values, 8ull * h.n_values);
  mark(h.off_preds, 24ull * h.n_preds);
  mark(h.off_sels, 8ull * h.n_sels);
  mark(h.off_cond, 8ull * h.n_cond);
  mark(h.off_rules, 32ull * h.n_rules);
  mark(h.off_cidrs, 20ull * h.n_cidrs);
  mark(h.off_bucket_keys, 8ull * h.n_buckets);
  mark(h.off_buckets, 8ull * h.n_buckets);
  mark(h.off_bucket_idx, 4ull * h.n_bucket_idx);
  mark(h.off_litndl, 8ull * h.n_litndl);
  mark(h.off_litpost, 8ull * h.n_litndl);
  mark(h.off_litpost_ref, 8ull * h.n_litpost_ref);
  // One clause-count byte per rule.
  mark(h.off_rule_clauses, h.n_rules);
  mark(h.off_fwit, 16ull * h.n_fwit);
  mark(h.off_strpool, h.strpool_len);
  mark(uint32_t(img.size() - 4), 4);
  size_t gaps = 0;
  for (size_t i = 0; i < img.size(); i++)
    if (!used[i]) {
      gaps++;
      EXPECT_EQ(img[i], 0) << "gap byte at " << i;
    }
  // A zero gap count would leave the loop above checking nothing.
  EXPECT_GT(gaps, 0u); // the layout does have alignment gaps to check
}

TEST(SigmaDb, EmptyDatabaseLoads) {
  builder b;
  sigma_db_t db{};
  ASSERT_EQ(load(b.image(), &db), SIGMA_OK);
  EXPECT_EQ(db.n_rules, 0u);
  EXPECT_EQ(db.bucket_keys, nullptr);
  // With no buckets and no fields, both lookups report SIGMA_NONE rather than index 0.
  EXPECT_EQ(db.av_bucket, SIGMA_NONE);
  EXPECT_EQ(db.cat_field_id, SIGMA_NONE);
  sigma_db_free(&db);
}

TEST(SigmaDb, HeaderAndSizeChecks) {
  const std::vector<uint8_t> good = full_builder().image();
  struct image_case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> edit;
    int rc;
  };
  const std::vector<image_case> cases = {
      {"eleven bytes", [](auto &i) { i.resize(11); }, SIGMA_ERR_SIZE},
      {"bad magic", [](auto &i) { i[0] ^= 1; }, SIGMA_ERR_MAGIC},
      {"version 6", [](auto &i) { put_u32(i, 4, 6); }, SIGMA_ERR_VERSION},
      {"version 3", [](auto &i) { put_u32(i, 4, 3); }, SIGMA_ERR_VERSION},
      {"header cut short", [](auto &i) { i.resize(147); }, SIGMA_ERR_SIZE},
      {"one byte shorter", [](auto &i) { i.pop_back(); }, SIGMA_ERR_SIZE},
      {"one byte longer", [](auto &i) { i.push_back(0); }, SIGMA_ERR_SIZE},
      {"flipped pool byte", [](auto &i) { i[i.size() - 6] ^= 0x20; }, SIGMA_ERR_CRC},
      {"flipped CRC byte", [](auto &i) { i.back() ^= 1; }, SIGMA_ERR_CRC},
      {"flipped record byte", [](auto &i) { i[200] ^= 0x40; }, SIGMA_ERR_CRC},
      {"misaligned section",
       [](auto &i) {
         // A section offset moved by 4 is no longer a multiple of 8; the CRC is recomputed so only
         // the layout check can object.
         put_u32(i, 36, u32_at(i, 36) + 4);
         fix_crc(i);
       },
       SIGMA_ERR_RANGE},
      {"section past the end",
       [](auto &i) {
         // Rounded down to a multiple of 8 so the offset still passes the alignment check and
         // fails only because it lies past the image.
         put_u32(i, 44, uint32_t(i.size() + 8) & ~7u);
         fix_crc(i);
       },
       SIGMA_ERR_RANGE},
      {"count times size overflows 32 bits",
       [](auto &i) {
         // 0x0AAAAAAB times 24 is 0x1_0000_0008, which truncated to 32 bits is just 8, so a 32-bit
         // size check would pass it.
         put_u32(i, 32, 0x0AAAAAABu); // x 24 wraps to a small number in 32 bits
         fix_crc(i);
       },
       SIGMA_ERR_RANGE},
      {"pool past the end",
       [](auto &i) {
         put_u32(i, 64, u32_at(i, 64) + 5);
         fix_crc(i);
       },
       SIGMA_ERR_RANGE},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> img = good;
    c.edit(img);
    sigma_db_t db{};
    // A sentinel in the output record shows a refused image leaves it unchanged.
    db.n_rules = 12345; // untouched on failure
    EXPECT_EQ(load(img, &db), c.rc) << c.name;
    EXPECT_EQ(db.n_rules, 12345u) << c.name;
  }
  sigma_db_t db{};
  // A null buffer is refused as a size error even with a nonzero length.
  EXPECT_EQ(sigma_db_load_buffer(nullptr, 200, &db), SIGMA_ERR_SIZE);
}

TEST(SigmaDb, CrossReferenceChecks) {
  struct range_case {
    const char *name;
    std::function<void(builder &)> edit;
    int rc = SIGMA_ERR_RANGE;
  };
  const std::vector<range_case> cases = {
      {"field name without NUL", [](builder &b) { b.fields.push_back(b.str("tail")); }},
      {"field name at the end of the pool",
       [](builder &b) { b.fields.push_back(sigma_str_t{uint32_t(b.pool.size()), 0}); }},
      {"value past the pool", [](builder &b) { b.values[0].len = uint32_t(b.pool.size()); }},
      {"value off + len wraps 32 bits", [](builder &b) { b.values[0] = {0xFFFFFFF0u, 0x20}; }},
      {"predicate field", [](builder &b) { b.preds[0].field_id = uint16_t(b.fields.size()); }},
      {"predicate value", [](builder &b) { b.preds[0].value_id = uint32_t(b.values.size()); }},
      {"field reference", [](builder &b) {
         // With the field-reference flag set, value_id names a field, so one equal to the field
         // count is out of range.
         b.preds[0].flags = SIGMA_PF_FIELDREF;
         b.preds[0].value_id = uint32_t(b.fields.size());
       }},
      {"cidr index", [](builder &b) { b.preds[3].value_id = 1; }},
      {"selection past preds", [](builder &b) { b.sels[0].pred_count = uint32_t(b.preds.size() + 1); }},
      {"selection start + count wraps", [](builder &b) { b.sels[0] = {0xFFFFFFFFu, 2}; }},
      {"rule selections wrap", [](builder &b) { b.rules[0].sel_start = 0xFFFFFFFFu; }},
      {"rule tokens past cond", [](builder &b) { b.rules[0].cond_count = 4; }},
      {"rule name", [](builder &b) { b.rules[0].name_id = uint32_t(b.values.size()); }},
      {"rule technique", [](builder &b) { b.rules[0].mitre_id = uint32_t(b.values.size()); }},
      {"token kind 4", [](builder &b) { b.cond[0].kind = 4; }},
      {"IPv4 prefix 33", [](builder &b) { b.cidrs[0].prefix = 33; }},
      {"IPv6 prefix 129", [](builder &b) {
         b.cidrs[0].family = 6;
         b.cidrs[0].prefix = 129;
       }},
      {"family 5", [](builder &b) { b.cidrs[0].family = 5; }},
      {"two empty bucket keys", [](builder &b) { b.bucket("", {0}); }},
      {"bucket key past the pool", [](builder &b) { b.bucket_keys[0].off = uint32_t(b.pool.size()); }},
      {"bucket run wraps", [](builder &b) { b.buckets[0] = {0xFFFFFFFFu, 2}; }},
      {"bucket rule position", [](builder &b) { b.bucket_idx[0] = 2; }},
      {"empty needle", [](builder &b) { b.litndl[0].len = 0; }},
      {"needle run past refs", [](builder &b) { b.litpost[0].idx_count = 2; }},
      {"ref rule", [](builder &b) { b.litpost_ref[0].rule_idx = 2; }},
      {"ref field", [](builder &b) { b.litpost_ref[0].field_id = uint16_t(b.fields.size()); }},
      {"ref clause beyond count", [](builder &b) { b.litpost_ref[0].clause_idx = 1; }},
      {"ref clause 32", [](builder &b) {
         // A count of 32 is accepted, so clause 32 is refused only as out of range.
         b.rule_clauses[0] = 32;
         b.litpost_ref[0].clause_idx = 32;
       }},
      {"refs without clause counts", [](builder &b) {
         // Needle references remain while the clause counts are gone; the fwit section is cleared
         // as well so the needle references are what gets refused.
         b.rule_clauses.clear();
         b.fwit.clear();
       }},
      {"clause count 33", [](builder &b) { b.rule_clauses[1] = 33; }},
      {"litav rule with clauses", [](builder &b) { b.litav = {1}; }},
      {"litav position", [](builder &b) {
         // Rule 1 now has no clauses, so litav may name it; 2 is one past the last rule.
         b.rule_clauses[1] = 0;
         b.fwit.clear();
         b.litav = {2};
       }},
      {"fwit any field", [](builder &b) { b.fwit[0].field_id = SIGMA_ANY_FIELD; }},
      {"fwit rule", [](builder &b) { b.fwit[0].rule_idx = 5; }},
      {"fwit operator EQ", [](builder &b) { b.fwit[0].op = SIGMA_OP_EQ; }},
      {"fwit negative CIDR index", [](builder &b) {
         b.fwit[0].op = SIGMA_OP_CIDR;
         b.fwit[0].ival = -1;
       }},
      {"fwit CIDR index = n_cidrs", [](builder &b) {
         b.fwit[0].op = SIGMA_OP_CIDR;
         b.fwit[0].ival = 1;
       }},
      {"regex without a value", [](builder &b) {
         // A regular expression predicate with no value cannot be compiled and fails with its own
         // code rather than a range error.
         b.preds[0].op = SIGMA_OP_RE;
         b.preds[0].value_id = SIGMA_NONE;
       },
       SIGMA_ERR_REGEX},
  };
  // The unedited database loads, so each failure below is the edit's.
  {
    sigma_db_t db{};
    // Loading the unedited database first proves each refusal below comes from its edit alone.
    ASSERT_EQ(load(full_builder().image(), &db), SIGMA_OK);
    EXPECT_EQ(db.preds[3].op, SIGMA_OP_CIDR);
    sigma_db_free(&db);
  }
  for (const auto &c : cases) {
    builder b = full_builder();
    c.edit(b);
    std::vector<uint8_t> img = b.image();
    // The builder must still write an image from the edited records, so the failure is the
    // loader's.
    ASSERT_FALSE(img.empty()) << c.name;
    sigma_db_t db{};
    EXPECT_EQ(load(img, &db), c.rc) << c.name;
  }
}

TEST(SigmaDb, RegexCompilation) {
  builder b;
  // An expression that does not compile is skipped and counted, and the load still succeeds.
  b.rule(1, {{{"cmd", SIGMA_OP_RE, "a(b"}}});   // does not compile
  b.rule(2, {{{"cmd", SIGMA_OP_RE, "^ab+c$"}}}); // compiles
  sigma_db_t db{};
  ASSERT_EQ(load(b.image(), &db), SIGMA_OK);
  EXPECT_EQ(db.n_re_skipped, 1u);
  ASSERT_NE(db.re, nullptr);
  // Finalizing again changes nothing.
  EXPECT_EQ(sigma_db_finalize(&db), SIGMA_OK);
  EXPECT_EQ(db.n_re_skipped, 1u);
  sigma_db_free(&db);
}

TEST(SigmaDb, Version4ImageLoads) {
  builder b = full_builder();
  // The fwit section is emptied, and rule 1's clause count with it, so dropping the fwit header
  // words loses no records.
  b.fwit.clear();
  b.rule_clauses[1] = 0;
  std::vector<uint8_t> v5 = b.image();
  // Drop the fwit pair: every section moves 8 bytes down.
  std::vector<uint8_t> v4(v5.begin(), v5.begin() + 136);
  v4.insert(v4.end(), v5.begin() + 144, v5.end());
  put_u32(v4, 4, 4);
  uint64_t total = v4.size();
  // The total length is a 64-bit word at byte 8.
  std::memcpy(v4.data() + 8, &total, 8);
  // The header words holding section offsets; zero marks an absent section and stays zero, every
  // other offset moves down by the 8 removed bytes.
  for (size_t off : {20, 28, 36, 44, 52, 60, 68, 76, 88, 92, 100, 108, 112, 120, 128, 132}) {
    uint32_t o = u32_at(v4, off);
    if (o != 0) put_u32(v4, off, o - 8);
  }
  fix_crc(v4);
  sigma_db_t db{};
  ASSERT_EQ(load(v4, &db), SIGMA_OK);
  EXPECT_EQ(db.n_fwit, 0u);
  EXPECT_EQ(db.n_rules, 2u);
  EXPECT_EQ(std::string(db.strpool, db.strpool_len), b.pool);
  sigma_db_free(&db);
}

TEST(SigmaDb, LoadFile) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/sigma_db_test_rules.sigmac";
  std::vector<uint8_t> img = full_builder().image();
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(img.data(), 1, img.size(), f);
  std::fclose(f);
  sigma_db_t db{};
  ASSERT_EQ(sigma_db_load_file(path.c_str(), &db), SIGMA_OK);
  EXPECT_EQ(db.n_rules, 2u);
  sigma_db_free(&db);

  // Reopening for writing truncates the file to zero bytes, which load_file refuses as a size
  // error.
  f = std::fopen(path.c_str(), "wb");
  std::fclose(f);
  EXPECT_EQ(sigma_db_load_file(path.c_str(), &db), SIGMA_ERR_SIZE);
  std::remove(path.c_str());
  // A missing path and a directory both fail as I/O errors.
  EXPECT_EQ(sigma_db_load_file(path.c_str(), &db), SIGMA_ERR_IO);
  EXPECT_EQ(sigma_db_load_file(dir.c_str(), &db), SIGMA_ERR_IO);
}

// Many fields with needles: per-field needle tables sized to every needle of
// the image would need gigabytes; sized to their own field's needles they
// stay within 64 bytes per image byte. Two shapes: a needle per field, and
// one needle referencing every field.
TEST(SigmaDb, LoadMemoryIsBoundedByTheImage) {
  // Twenty thousand fields make per-field tables sized to the whole needle count grow with the
  // square of the field count, which the byte bound below would catch.
  const uint32_t n = 20000;
  for (bool shared : {false, true}) {
    builder b;
    b.rule(1, {{{"f0", SIGMA_OP_CONTAINS, "n0x"}}});
    for (uint32_t i = 0; i < n; i++) b.field("f" + std::to_string(i));
    // A clause count of 32 lets every reference use clause i % 32, all within range.
    b.rule_clauses = {32};
    if (shared) {
      std::vector<std::tuple<uint32_t, std::string, uint8_t>> refs;
      for (uint32_t i = 0; i < n; i++) refs.emplace_back(0, "f" + std::to_string(i), uint8_t(i % 32));
      b.needle("ab", refs);
    } else {
      for (uint32_t i = 0; i < n; i++)
        b.needle("n" + std::to_string(i) + "x", {{0, "f" + std::to_string(i), uint8_t(i % 32)}});
    }
    b.bucket("process", {0});
    std::vector<uint8_t> img = b.image();
    sigma_db_t db{};
    // The counter is armed only around the load, so building the image is not counted.
    g_new_bytes = 0;
    g_count = true;
    int rc = load(img, &db);
    g_count = false;
    ASSERT_EQ(rc, SIGMA_OK);
    ASSERT_NE(db.field_teddy, nullptr);
    // The last field has its own needle table in both shapes.
    EXPECT_NE(db.field_teddy[n - 1], nullptr);
    // calloc'd arrays (field table pointers, clause masks) add 12 bytes per
    // field or rule at most.
    EXPECT_LT(g_new_bytes.load() + 12ull * n, 64 * img.size() + 256 * 1024)
        << (shared ? "shared needle" : "needle per field") << ", image " << img.size() << " bytes, "
        << g_new_bytes.load() << " allocated";
    sigma_db_free(&db);
  }
}

// The image the compiler writes for the corpus fixture; empty on failure.
std::vector<uint8_t> compiled_corpus() {
  std::ifstream in(std::string(VELDRA_TEST_DIR) + "/fixtures/corpus.yml", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  uint8_t *out = nullptr;
  size_t n = 0;
  // On a compile failure the empty result makes callers fail their own non-empty assertion.
  if (sg_compile_n(text.str().data(), text.str().size(), &out, &n, nullptr, nullptr, nullptr) != 0) return {};
  std::vector<uint8_t> img(out, out + n);
  free(out);
  return img;
}

// The evaluation path allocates nothing per event: routing, the prefilter,
// the numeric and network clauses and rule evaluation on a compiled image,
// through both entry points (one event first, for the one-time match data of
// the regular expressions).
TEST(SigmaDb, EvaluationAllocatesNothingPerEvent) {
  const std::vector<uint8_t> img = compiled_corpus();
  ASSERT_FALSE(img.empty());
  sigma_db_t db{};
  ASSERT_EQ(load(img, &db), SIGMA_OK);
  sigma_eval_t *ev = sigma_eval_create(&db);
  ASSERT_NE(ev, nullptr);
  sigma_eval_set_prefilter(ev, SIGMA_PREFILTER_ALWAYS);
  sigma_test::event e;
  e.set("event.category", "process").set("process.name", "powershell.exe");
  e.set("process.command_line", "powershell -nop -ENC SQBFAFgA http://x").set("source.ip", "10.1.2.3");
  e.set("destination.port", "4444").set("user.name", "root");
  std::vector<sigma_pair_t> pairs;
  // The pairs point into the strings held by e, so e must outlive every run that uses them.
  for (const auto &[k, v] : e.kv) pairs.push_back({k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size())});
  sigma_hit_t hits[16];
  // An uncounted first run lets one-time regex match data be allocated before counting starts; its
  // hit count is the expected count per run.
  const uint32_t fired = sigma_eval_run(ev, sigma_test::event::lookup, &e, hits, 16);
  g_new_bytes = 0;
  g_count = true;
  uint32_t total = 0;
  for (int i = 0; i < 100; i++) {
    total += sigma_eval_run(ev, sigma_test::event::lookup, &e, hits, 16);
    total += sigma_eval_run_pairs(ev, pairs.data(), uint32_t(pairs.size()), hits, 16);
  }
  g_count = false;
  EXPECT_EQ(g_new_bytes.load(), 0u);
  // Each of the 100 rounds calls both entry points, so equal totals show they fire the same rules
  // every time.
  EXPECT_EQ(total, 200 * fired);
  EXPECT_GT(fired, 0u);
  sigma_eval_stats_t st;
  sigma_eval_get_stats(ev, &st);
  EXPECT_GT(st.prefilter_runs, 0u);
  sigma_eval_free(ev);
  sigma_db_free(&db);
}

// Images the compiler wrote, prefilter sections included, mutated one byte
// or one header word at a time with the CRC made good again: the loader
// refuses what is out of range, and whatever it accepts evaluates without a
// fault (the sanitizer build watches the reads).
TEST(SigmaDb, MutatedCompiledImagesLoadSafely) {
  const std::vector<uint8_t> base = compiled_corpus();
  ASSERT_FALSE(base.empty());
  sigma_db_t db{};
  ASSERT_EQ(load(base, &db), SIGMA_OK);
  ASSERT_GT(db.n_litndl, 0u);
  ASSERT_NE(db.rule_clauses, nullptr);
  sigma_db_free(&db);

  sigma_test::event e;
  e.set("event.category", "process").set("process.name", "powershell.exe");
  e.set("process.command_line", "powershell -enc SQBFAFgA http://x").set("source.ip", "10.1.2.3");
  e.set("destination.port", "4444");
  // A fixed seed makes every mutation repeat from run to run.
  uint64_t s = 12345, loaded = 0, refused = 0;
  auto next = [&s] {
    // A 64-bit linear congruential step; the top 31 bits are returned.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33);
  };
  for (int i = 0; i < 4000; i++) {
    std::vector<uint8_t> img = base;
    // One in four iterations rewrites one of the ten header words from byte 104 to 143: one time
    // in four with a random value, otherwise the word at byte 104 plus 0 to 63.
    if (i % 4 == 0) {
      // A header word of the prefilter sections (bytes 104 to 143).
      put_u32(img, 104 + 4 * (next() % 10), next() % 4 == 0 ? next() : u32_at(img, 104) + next() % 64);
    } else {
      // Otherwise XORs one body byte, past the header and before the CRC, with a nonzero value, so
      // the byte always changes.
      img[SIGMA_HEADER_SIZE + next() % (img.size() - SIGMA_HEADER_SIZE - 4)] ^= uint8_t(1 + next() % 255);
    }
    // With the CRC made good again, the mutation reaches the range checks instead of being refused
    // for its checksum.
    fix_crc(img);
    sigma_db_t m{};
    if (load(img, &m) != SIGMA_OK) {
      refused++;
      continue;
    }
    loaded++;
    sigma_eval_t *ev = sigma_eval_create(&m);
    ASSERT_NE(ev, nullptr);
    sigma_hit_t hits[8];
    // Running with the prefilter off and always on sends each accepted image down both evaluation
    // paths.
    for (int mode : {SIGMA_PREFILTER_OFF, SIGMA_PREFILTER_ALWAYS}) {
      sigma_eval_set_prefilter(ev, mode);
      sigma_eval_run(ev, sigma_test::event::lookup, &e, hits, 8);
    }
    sigma_eval_free(ev);
    sigma_db_free(&m);
  }
  // Both counts above zero show the mutations reached both outcomes, refusal and a load that then
  // evaluates.
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(refused, 0u);
}

} // namespace
