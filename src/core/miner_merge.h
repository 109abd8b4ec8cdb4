// The miner's templates, and the pass that merges templates of one event
// before rules are made. Internal to the miner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/miner_cut.h"

namespace vdr_mine {

// One token position of a template: a literal, or a field typed by every
// value seen there.
struct slot {
  std::string lit;
  bool var = false;
  uint32_t cls = 0;
  charset chars;
};

struct templ {
  std::string key;
  std::vector<slot> slots;
  std::vector<std::string> seps;
  size_t n_lines = 0;
  std::string example;
  std::vector<std::string> reps; // lines that widened it, and examples of templates merged in
  // Chunks of the example that are one field each, after a head of constant
  // text kept literal ("rhost=" of "rhost=10.0.0.1" against "rhost=ec2-5-1.com").
  struct wide_chunk {
    size_t chunk, head;
  };
  std::vector<wide_chunk> wide;
};

// The templates with those of one event merged: each joins the first earlier
// template it can merge into (same header and blanks, every chunk between
// blanks that is constant in both the same, the chunk that differs one field).
std::vector<templ> merge_templates(const vdr_recognizers &rz, const std::vector<templ> &templates);

// The byte ranges of a template's example taken by its merged chunks' fields.
std::vector<std::pair<size_t, size_t>> wide_fields(const vdr_recognizers &rz, const templ &t);

} // namespace vdr_mine
