// Field parsers that combine others: Cisco interface specs (an interface,
// an address and an optional port and second address) and the "repeat"
// combinator, which runs a sub-DAG over and over between separators.
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "normalizer/json_text.h"
#include "normalizer/parser.h"
#include "normalizer/pdag.h"

// ------------------------------------------------------- cisco-interface-spec

namespace {
// Length of an IPv4 address starting at `at`, 0 when there is none; the IPv4 parser gets a null
// value, so no JSON is built for this probe.
size_t matchIPv4At(npb_t *npb, size_t at) {
  size_t off = at, n = 0;
  if (ln_v2_parseIPv4(npb, &off, nullptr, nullptr, &n, nullptr) != 0) return 0;
  return n;
}
// Number of consecutive decimal digits from i, stopping at len.
size_t digitRun(const char *s, size_t len, size_t i) {
  size_t n = 0;
  while (i + n < len && bytes::is_digit(static_cast<unsigned char>(s[i + n]))) ++n;
  return n;
}
} // namespace

int ln_v2_parseCiscoInterfaceSpec(npb_t *npb, size_t *offs, void *, const char *, size_t *parsed,
                                  struct fjson_object **value) {
  *parsed = 0;
  const char *s = npb->str;
  const size_t len = npb->strLen;
  size_t i = *offs;
  if (i >= len || s[i] == ':' || bytes::is_ws(static_cast<unsigned char>(s[i]))) return LN_RC_NO_MATCH;

  size_t ifStart = i, ifEnd = i;
  bool hasIf = false;
  // The interface is optional: an address right at the start is taken first. Only when there is
  // none does the text up to the first ':' become the interface, and a blank before that ':' fails
  // the match.
  size_t n = matchIPv4At(npb, i);
  if (n == 0) {
    size_t c = i;
    while (c < len && s[c] != ':' && !bytes::is_ws(static_cast<unsigned char>(s[c]))) ++c;
    if (c >= len || s[c] != ':') return LN_RC_NO_MATCH;
    hasIf = true;
    ifEnd = c;
    i = c + 1;
    n = matchIPv4At(npb, i);
    if (n == 0) return LN_RC_NO_MATCH;
  }
  const size_t ipStart = i, ipEnd = i + n;
  i = ipEnd;
  // The '/' and at least one port digit are required; everything after them is optional.
  if (i >= len || s[i] != '/') return LN_RC_NO_MATCH;
  ++i;
  n = digitRun(s, len, i);
  if (n == 0) return LN_RC_NO_MATCH;
  const size_t portStart = i, portEnd = i + n;
  i = portEnd;

  // Optional " (ip2/port2)".
  bool has2 = false;
  size_t ip2s = 0, ip2e = 0, p2s = 0, p2e = 0;
  // Needs at least six bytes left before trying. When any part of the second group fails, i stays
  // at the first port's end and none of it is consumed.
  if (len - i >= 6 && s[i] == ' ' && s[i + 1] == '(') {
    size_t j = i + 2;
    const size_t m = matchIPv4At(npb, j);
    if (m != 0 && j + m < len && s[j + m] == '/') {
      ip2s = j;
      ip2e = j + m;
      j = ip2e + 1;
      const size_t pd = digitRun(s, len, j);
      if (pd != 0 && j + pd < len && s[j + pd] == ')') {
        p2s = j;
        p2e = j + pd;
        has2 = true;
        i = p2e + 1;
      }
    }
  }

  // Optional "(user)" or " (user)".
  bool hasUser = false;
  size_t us = 0, ue = 0;
  {
    size_t j = i;
    if (j < len && s[j] == ' ') ++j;
    // An optional single blank, then '(' and a non-blank up to ')' with no blanks inside.
    // Otherwise i is unchanged, so a trailing blank is left for the next field.
    if (j + 1 < len && s[j] == '(' && !bytes::is_ws(static_cast<unsigned char>(s[j + 1]))) {
      size_t k = j + 1;
      while (k < len && s[k] != ')' && !bytes::is_ws(static_cast<unsigned char>(s[k]))) ++k;
      if (k < len && s[k] == ')') {
        hasUser = true;
        us = j + 1;
        ue = k;
        i = k + 1;
      }
    }
  }

  *parsed = i - *offs;
  // Without a wanted value, only the consumed length is reported.
  if (value == nullptr) return 0;
  JsonPtr obj(fjson_object_new_object());
  if (!obj) return LN_RC_NO_MEMORY;
  const auto put = [&](const char *key, size_t a, size_t b) {
    struct fjson_object *v = ln_json_string(s + a, b - a);
    if (v == nullptr) return false;
    fjson_object_object_add(obj.get(), key, v);
    return true;
  };
  // Any failed allocation returns LN_RC_NO_MEMORY; JsonPtr frees the partly filled object.
  if ((hasIf && !put("interface", ifStart, ifEnd)) || !put("ip", ipStart, ipEnd) ||
      !put("port", portStart, portEnd) || (has2 && (!put("ip2", ip2s, ip2e) || !put("port2", p2s, p2e))) ||
      (hasUser && !put("user", us, ue)))
    return LN_RC_NO_MEMORY;
  *value = obj.release();
  return 0;
}

// --------------------------------------------------------------------- repeat

namespace {
// Builds a one-item sub-DAG from a descriptor: a fresh root, the descriptor
// attached, its end node terminal.
int buildSubDag(ln_ctx ctx, struct fjson_object *desc, struct ln_pdag **root) {
  *root = ln_newPDAG(ctx);
  if (*root == nullptr) return LN_RC_NO_MEMORY;
  struct ln_pdag *end = *root;
  // ln_pdagAddParser is handed its own reference to desc; the reference held by the descriptor
  // object is kept.
  const int r = ln_pdagAddParser(ctx, &end, fjson_object_get(desc));
  if (r != 0) {
    ln_pdagDelete(*root);
    *root = nullptr;
    return r;
  }
  // The end node is marked terminal, so the sub-DAG completes after exactly one item.
  end->flags.isTerminal = 1;
  return 0;
}
} // namespace

int ln_constructRepeat(ln_ctx ctx, struct fjson_object *json, void **pdata) {
  struct fjson_object *parserDesc = nullptr, *whileDesc = nullptr;
  int permit = 0, failDup = 0;
  if (json != nullptr) {
    struct fjson_object_iterator it = fjson_object_iter_begin(json);
    struct fjson_object_iterator end = fjson_object_iter_end(json);
    for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it)) {
      const char *key = fjson_object_iter_peek_name(&it);
      struct fjson_object *val = fjson_object_iter_peek_value(&it);
      // A "name" key is ignored silently. Other unknown keys are reported but do not fail
      // construction.
      if (strcmp(key, "parser") == 0)
        parserDesc = val;
      else if (strcmp(key, "while") == 0)
        whileDesc = val;
      else if (strcmp(key, "option.permitMismatchInParser") == 0)
        permit = fjson_object_get_boolean(val) ? 1 : 0;
      else if (strcmp(key, "option.failOnDuplicate") == 0)
        failDup = fjson_object_get_boolean(val) ? 1 : 0;
      else if (strcmp(key, "name") != 0)
        ln_errprintf(ctx, 0, "invalid param for repeat: %s", key);
    }
  }
  if (parserDesc == nullptr || whileDesc == nullptr) {
    ln_errprintf(ctx, 0, "repeat parser needs 'parser','while' parameters");
    return LN_RC_BAD_CONFIG;
  }
  // When the item is a sequence of several named parsers, "." (merge into the enclosing object) is
  // refused; a single "." parser is allowed.
  if (fjson_object_is_type(parserDesc, fjson_type_array)) {
    int named = 0;
    bool dot = false;
    const int n = fjson_object_array_length(parserDesc);
    for (int k = 0; k < n; ++k) {
      struct fjson_object *e = fjson_object_array_get_idx(parserDesc, k);
      struct fjson_object *nm = nullptr;
      if (e != nullptr && fjson_object_is_type(e, fjson_type_object) &&
          fjson_object_object_get_ex(e, "name", &nm)) {
        ++named;
        const char *t = fjson_object_get_string(nm);
        if (t != nullptr && strcmp(t, ".") == 0) dot = true;
      }
    }
    if (named > 1 && dot) {
      ln_errprintf(ctx, 0,
                   "'repeat' parser supports dot name only if single parser is used in 'parser' "
                   "part, invalid construct: %s",
                   fjson_object_to_json_string(parserDesc));
      return LN_RC_BAD_CONFIG;
    }
  }
  // data owns both sub-DAGs; on a failure, ln_destructRepeat frees whichever one was built.
  data_Repeat *data = new (std::nothrow) data_Repeat{nullptr, nullptr, permit, failDup};
  if (data == nullptr) return LN_RC_NO_MEMORY;
  int r = buildSubDag(ctx, parserDesc, &data->parser);
  if (r == 0) r = buildSubDag(ctx, whileDesc, &data->while_cond);
  if (r != 0) {
    ln_destructRepeat(ctx, data);
    return r;
  }
  *pdata = data;
  return 0;
}

void ln_destructRepeat(ln_ctx, void *pdata) {
  auto *data = static_cast<data_Repeat *>(pdata);
  if (data == nullptr) return;
  if (data->parser) ln_pdagDelete(data->parser);
  if (data->while_cond) ln_pdagDelete(data->while_cond);
  delete data;
}

int ln_v2_parseRepeat(npb_t *npb, size_t *offs, void *pdata, const char *name, size_t *parsed,
                      struct fjson_object **value) {
  *parsed = 0;
  const auto *data = static_cast<const data_Repeat *>(pdata);
  if (data == nullptr || data->parser == nullptr || data->while_cond == nullptr || *offs > npb->strLen)
    return LN_RC_NO_MATCH;
  // With name ".", every item's fields go into one object; otherwise each item becomes one element
  // of an array.
  const bool merged = name != nullptr && strcmp(name, ".") == 0;
  // The sub-walks move parsedTo, so its value is restored on every exit; the caller learns the
  // extent from *parsed.
  const size_t savedParsedTo = npb->parsedTo;
  const size_t savedLongest = npb->longestParsedTo;

  JsonPtr result(merged ? fjson_object_new_object() : fjson_object_new_array());
  if (!result) return LN_RC_NO_MEMORY;

  size_t start = *offs;        // start of the item being tried
  size_t lastEnd = *offs;      // end of the last complete item
  size_t prevStart = *offs;    // start of the last complete item
  int rc = 0;
  for (;;) {
    JsonPtr item;
    struct fjson_object *target = result.get();
    if (!merged) {
      item.reset(fjson_object_new_object());
      if (!item) {
        rc = LN_RC_NO_MEMORY;
        break;
      }
      target = item.get();
    }
    struct ln_pdag *endNode = nullptr;
    npb->parsedTo = start;
    const int r = ln_normalizeRec(npb, data->parser, start, 1, target, &endNode, data->failOnDuplicate,
                                  target, name);
    if (r != 0) {
      if (r == LN_RC_NO_MEMORY) {
        rc = r;
      } else if (!data->permitMismatchInParser) {
        // Keeps the later of the value before this field and the start of the last complete item,
        // dropping progress made inside the failed item.
        npb->longestParsedTo = savedLongest > prevStart ? savedLongest : prevStart;
        rc = LN_RC_NO_MATCH;
      } else {
        ln_dbgprintf(npb->ctx, "mismatch in repeat, parse ptr back to %zd", static_cast<ssize_t>(lastEnd));
      }
      break;
    }
    // Guards against a walk that leaves parsedTo before start.
    const size_t itemEnd = npb->parsedTo > start ? npb->parsedTo : start;
    if (!merged) {
      struct fjson_object *add = item.get();
      struct fjson_object_iterator it = fjson_object_iter_begin(item.get());
      struct fjson_object_iterator iend = fjson_object_iter_end(item.get());
      for (; !fjson_object_iter_equal(&it, &iend); fjson_object_iter_next(&it))
        if (strcmp(fjson_object_iter_peek_name(&it), ".") == 0) add = fjson_object_iter_peek_value(&it);
      // The array takes its own reference; item's reference is dropped by JsonPtr at the end of
      // each pass.
      fjson_object_get(add);
      if (fjson_object_array_add(result.get(), add) != 0) {
        fjson_object_put(add);
        rc = LN_RC_NO_MEMORY;
        break;
      }
    }
    prevStart = start;
    lastEnd = itemEnd;

    npb->parsedTo = itemEnd;
    endNode = nullptr;
    // The separator sub-DAG builds no result; its failure ends the loop normally after a complete
    // item.
    const int w = ln_normalizeRec(npb, data->while_cond, itemEnd, 1, nullptr, &endNode, 0, nullptr, name);
    if (w != 0) break;
    const size_t next = npb->parsedTo > itemEnd ? npb->parsedTo : itemEnd;
    // An item and separator that consumed nothing would repeat forever.
    if (next <= start) break;
    start = next;
  }
  npb->parsedTo = savedParsedTo;
  if (rc != 0) return rc;
  *parsed = lastEnd - *offs;
  if (value != nullptr) *value = result.release();
  return 0;
}
