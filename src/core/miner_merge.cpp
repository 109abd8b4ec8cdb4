// Merging the miner's templates of one event.
//
// The fine tokens split one event over templates where a chunk of its lines
// (the text between two blanks) differs in inner structure, such as a thread
// name "[WorkerSender[myid=1]:QuorumCnxManager@368]" against
// "[QuorumPeer[myid=1]/0:0:0:0:0:0:0:0:2181:QuorumCnxManager@368]" before the
// same message. Before rules are made such templates are merged, the chunk
// becoming one field.
#include "core/miner_merge.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vdr_mine {

namespace {

// The chunks of a template's example: the runs of text between blanks after
// the header.
struct chunk {
  size_t off = 0, end = 0;  // bytes of the example
  size_t tok0 = 0, tok1 = 0; // its tokens
  bool lit = true;           // no field in it
  std::string shape;         // its separators, each token as \x01
};

struct chunked {
  std::string frame; // the header's kind and program and the blanks around the chunks
  std::vector<chunk> chunks;
  bool ok = true; // no token runs over a blank
  std::vector<token> toks;
};

chunked chunks_of(const vdr_recognizers &rz, const templ &t) {
  chunked r;
  std::string_view s = t.example;
  const cut c = cut_line(rz, s);
  r.frame = t.key.substr(0, t.key.find('\x1f'));
  const size_t n = s.size();
  size_t i = c.h.len, k = 0;
  while (i < n) {
    size_t b = i;
    while (b < n && s[b] == ' ') ++b;
    r.frame.append(b - i, ' ');
    if (b == n) break;
    size_t e = b;
    while (e < n && s[e] != ' ') ++e;
    r.frame += '\x01';
    chunk ch;
    ch.off = b;
    ch.end = e;
    ch.tok0 = k;
    ch.lit = true;
    for (const templ::wide_chunk &wc : t.wide) ch.lit &= wc.chunk != r.chunks.size();
    size_t p = b;
    for (; k < c.toks.size() && c.toks[k].off < e; ++k) {
      const token &tk = c.toks[k];
      if (tk.off < p || tk.off + tk.len > e) {
        r.ok = false;
        return r;
      }
      ch.shape.append(s.substr(p, tk.off - p));
      ch.shape += '\x01';
      p = tk.off + tk.len;
      ch.lit &= !t.slots[k].var;
    }
    ch.shape.append(s.substr(p, e - p));
    ch.tok1 = k;
    r.chunks.push_back(std::move(ch));
    i = e;
  }
  r.toks = c.toks;
  return r;
}

// The bytes at the start of chunk x, at most l, that end after a separator
// and hold only constant tokens.
size_t const_head(const templ &t, const chunked &ck, const chunk &x, size_t l) {
  const std::string_view tx = std::string_view(t.example).substr(x.off, x.end - x.off);
  for (;;) {
    while (l > 0 && !is_sep_char(static_cast<unsigned char>(tx[l - 1]))) --l;
    size_t to = l;
    for (size_t k = x.tok0; k < x.tok1 && ck.toks[k].off < x.off + l; ++k)
      if (t.slots[k].var || ck.toks[k].off + ck.toks[k].len > x.off + l) {
        to = ck.toks[k].off - x.off;
        break;
      }
    if (to == l) return l;
    l = to;
  }
}

bool has_ctl(std::string_view s) {
  for (unsigned char ch : s)
    if (is_ctl(ch)) return true;
  return false;
}

// Merges template b into a when their frames agree, every chunk constant in
// both is the same, and those shared chunks are at least half of all and
// twice as many as the chunks that become one field. A chunk of the same
// inner shape in both keeps its tokens (a constant one against a field
// becomes a field, if one type takes all their values; two different words
// keep the templates apart); a chunk that varies in both with different
// shapes becomes one field (a word, or the rest at the end of the line)
// after the constant head both share. The lines b kept join a's, so the
// rule order is checked on them too.
bool merge_into(templ &a, const chunked &ca, const templ &b, const chunked &cb) {
  if (!ca.ok || !cb.ok || ca.frame != cb.frame) return false;
  auto text = [](const templ &t, const chunk &x) {
    return std::string_view(t.example).substr(x.off, x.end - x.off);
  };
  // The constant chunks first: most pairs part there, before any copy.
  size_t shared = 0;
  for (size_t j = 0; j < ca.chunks.size(); ++j) {
    const chunk &x = ca.chunks[j], &y = cb.chunks[j];
    if (!x.lit || !y.lit) continue;
    if (text(a, x) != text(b, y)) return false;
    ++shared;
  }
  if (!shared || shared * 2 < ca.chunks.size()) return false;
  std::vector<slot> slots = a.slots;
  std::vector<templ::wide_chunk> wide = a.wide;
  // The head both keep literal: their common text, cut back until it ends
  // after a separator and holds constant tokens only, in a and in b.
  auto head = [&](const chunk &x, const chunk &y, size_t l) {
    const std::string_view tx = text(a, x), ty = text(b, y);
    l = std::min({l, tx.size(), ty.size()});
    l = static_cast<size_t>(std::mismatch(tx.begin(), tx.begin() + l, ty.begin()).first - tx.begin());
    for (size_t prev = SIZE_MAX; l != prev;) {
      prev = l;
      l = const_head(b, cb, y, const_head(a, ca, x, l));
    }
    return l;
  };
  for (size_t j = 0; j < ca.chunks.size(); ++j) {
    const chunk &x = ca.chunks[j], &y = cb.chunks[j];
    if (x.lit && y.lit) continue;
    auto wj = std::find_if(wide.begin(), wide.end(),
                           [&](const templ::wide_chunk &wc) { return wc.chunk == j; });
    if (wj != wide.end()) {
      if (y.lit) return false;
      wj->head = head(x, y, wj->head);
      continue;
    }
    bool fits = x.shape == y.shape && x.tok1 - x.tok0 == y.tok1 - y.tok0;
    for (size_t q = 0; fits && q < x.tok1 - x.tok0; ++q) {
      slot &sa = slots[x.tok0 + q];
      const slot &sb = b.slots[y.tok0 + q];
      if (!sa.var && !sb.var) {
        // Two words that differ: the grouping has told these apart already.
        if (sa.lit != sb.lit) return false;
        continue;
      }
      sa.var = true;
      sa.lit.clear();
      sa.cls |= sb.cls;
      sa.chars |= sb.chars;
      char d = 0;
      fits = field_type(sa.cls, sa.chars, a.seps[x.tok0 + q], &d) != nullptr;
    }
    if (fits) continue;
    // A constant chunk against a field of another shape tells different
    // events apart ("force load/store ..." against "dbcr0=0x0 ..."): only
    // chunks that vary in both become one field.
    if (x.lit || y.lit || has_ctl(text(a, x)) || has_ctl(text(b, y))) return false;
    for (size_t k = x.tok0; k < x.tok1; ++k) slots[k] = a.slots[k];
    wide.push_back({j, head(x, y, SIZE_MAX)});
  }
  if (shared < 2 * wide.size()) return false;
  std::sort(wide.begin(), wide.end(), [](const templ::wide_chunk &p, const templ::wide_chunk &q) {
    return p.chunk < q.chunk;
  });
  a.slots = std::move(slots);
  a.wide = std::move(wide);
  a.n_lines += b.n_lines;
  a.reps.push_back(b.example);
  a.reps.insert(a.reps.end(), b.reps.begin(), b.reps.end());
  return true;
}

} // namespace

std::vector<std::pair<size_t, size_t>> wide_fields(const vdr_recognizers &rz, const templ &t) {
  std::vector<std::pair<size_t, size_t>> out;
  if (t.wide.empty()) return out;
  const chunked ck = chunks_of(rz, t);
  for (const templ::wide_chunk &wc : t.wide)
    out.emplace_back(ck.chunks[wc.chunk].off + wc.head, ck.chunks[wc.chunk].end);
  return out;
}

std::vector<templ> merge_templates(const vdr_recognizers &rz, const std::vector<templ> &templates) {
  std::vector<templ> out;
  std::vector<chunked> cks;
  std::unordered_map<std::string, std::vector<size_t>> by_frame;
  for (const templ &t : templates) {
    chunked ct = chunks_of(rz, t);
    bool joined = false;
    if (ct.ok) {
      for (size_t oi : by_frame[ct.frame])
        if (merge_into(out[oi], cks[oi], t, ct)) {
          cks[oi] = chunks_of(rz, out[oi]);
          joined = true;
          break;
        }
    }
    if (joined) continue;
    if (ct.ok) by_frame[ct.frame].push_back(out.size());
    out.push_back(t);
    cks.push_back(std::move(ct));
  }
  return out;
}

} // namespace vdr_mine
