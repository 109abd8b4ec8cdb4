// Sigma processing pipelines (see pipeline.h).
#include "sigma/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "core/veldra.h"
#include "sigma/compile_yaml.h"

namespace {

// One built-in pipeline from the included table: `text` and `size` give its YAML as bytes, and
// `sg_pipeline_load` parses them as if they were read from `file`. Because the length comes from
// `size`, the text is never read as a NUL-terminated string.
struct sg_builtin_pipeline {
  const char *name;
  const char *file;
  const unsigned char *text;
  size_t size;
};

#include "sigma/sigma_pipelines.inc"

using sg_yaml::entry;
using sg_yaml::node;

// Only `pipe_reader::fail` throws this, and only `sg_pipeline_parse` catches it and returns its
// message, so the first problem found ends the whole reading.
struct pipe_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class pipe_reader {
 public:
  explicit pipe_reader(const std::string &file) : file_(file) {}

  // The message is "FILE, line L: what". The line part is left out when `line` is 0 or below,
  // which is how nodes without a known line arrive.
  [[noreturn]] void fail(int line, const std::string &what) const {
    throw pipe_error(file_ + (line > 0 ? ", line " + std::to_string(line) : "") + ": " + what);
  }

  // Accepts only a non-empty scalar. The returned reference points into the YAML node, so it stays
  // valid only as long as the parsed stream does.
  const std::string &text(const entry &e, const char *what) const {
    if (e.val.kind != node::SCALAR || e.val.text.empty())
      fail(e.line, std::string("'") + e.key + "' must be " + what);
    return e.val.text;
  }

  // Keys may come in any order; transformations are read only after the whole mapping has been
  // seen. A repeated key overwrites the earlier one (for `transformations`, the pointer is
  // replaced).
  void read(const node &root, sg_pipeline &p) const {
    if (root.kind != node::MAP) fail(root.line, "a pipeline must be a mapping of keys");
    const entry *tr = nullptr;
    for (const entry &e : root.map) {
      if (e.key == "name") {
        p.name = text(e, "a name");
      } else if (e.key == "priority") {
        const std::string &v = text(e, "a whole number");
        char *end = nullptr;
        errno = 0;
        // The whole text must be a base-10 number: "12abc" leaves `end` at 'a' and fails. The
        // ±1000000 bound means the cast to int is always exact.
        long n = strtol(v.c_str(), &end, 10);
        if (*end || errno || n < -1000000 || n > 1000000)
          fail(e.line, "'priority' must be a whole number, not '" + v + "'");
        p.priority = static_cast<int>(n);
      } else if (e.key == "transformations") {
        tr = &e;
      } else {
        fail(e.line, "unsupported pipeline key '" + e.key + "' (name, priority, transformations)");
      }
    }
    if (!tr) fail(root.line, "the pipeline has no 'transformations'");
    if (tr->val.kind != node::SEQ || tr->val.seq.empty())
      fail(tr->line, "'transformations' must be a list of transformations");
    // Each transformation gets the list's line as a fallback for messages when its own node has no
    // line.
    for (const node &t : tr->val.seq) p.transformations.push_back(transformation(t, tr->line));
  }

 private:
  std::string file_;

  // The type is looked up with `get_entry` before the other keys are walked. That way the kind is
  // known when `mapping` is checked, whatever order the keys are written in.
  sg_transformation transformation(const node &t, int list_line) const {
    int line = t.line ? t.line : list_line;
    if (t.kind != node::MAP) fail(line, "a transformation must be a mapping");
    sg_transformation x;
    x.line = line;
    const entry *type = t.get_entry("type");
    if (!type) fail(line, "the transformation has no 'type'");
    const std::string &ty = text(*type, "a transformation type");
    if (ty == "field_name_mapping") x.kind = sg_transformation::FIELD_NAME_MAPPING;
    else if (ty == "map_string") x.kind = sg_transformation::MAP_STRING;
    else if (ty == "value_placeholders") x.kind = sg_transformation::VALUE_PLACEHOLDERS;
    else
      fail(type->line, "unknown transformation type '" + ty +
                           "' (field_name_mapping, map_string, value_placeholders)");
    const entry *mapping = nullptr;
    for (const entry &e : t.map) {
      // `type` was handled above; without this skip it would reach the unsupported-key error.
      if (e.key == "type") continue;
      if (e.key == "id") x.id = text(e, "a name");
      else if (e.key == "mapping") mapping = &e;
      else if (e.key == "rule_conditions") rule_conditions(e, x);
      else if (e.key == "field_name_conditions") field_conditions(e, x);
      else
        fail(e.line, "unsupported transformation key '" + e.key +
                         "' (id, type, mapping, rule_conditions, field_name_conditions)");
    }
    if (!mapping) fail(line, "the transformation has no 'mapping'");
    if (mapping->val.kind != node::MAP || mapping->val.map.empty())
      fail(mapping->line, "'mapping' must be a mapping of names");
    // Only `field_name_mapping` targets are field names, so only they must be non-empty and
    // ECS-looking. For `map_string`, a null target becomes an empty replacement value.
    const bool names = x.kind == sg_transformation::FIELD_NAME_MAPPING;
    for (const entry &m : mapping->val.map) {
      if (x.kind == sg_transformation::VALUE_PLACEHOLDERS) {
        // A placeholder stands for one value or a list of values.
        if (m.key.empty()) fail(m.line, "an empty name in 'mapping'");
        if (m.val.kind == node::MAP)
          fail(m.line, "placeholder '" + m.key + "' must stand for a value or a list of values");
        // A list gives one pair per item, all with the same `from`. For example, `{user: [a, b]}`
        // gives (user,a) and (user,b). A null target gives one pair with an empty value.
        if (m.val.kind == node::SEQ) {
          if (m.val.seq.empty()) fail(m.line, "placeholder '" + m.key + "' stands for no value");
          for (const node &v : m.val.seq) {
            if (v.kind != node::SCALAR)
              fail(v.line ? v.line : m.line, "placeholder '" + m.key + "': list items must be values");
            x.mapping.push_back({m.key, v.text, v.line ? v.line : m.line});
          }
        } else {
          x.mapping.push_back({m.key, m.val.kind == node::SCALAR ? m.val.text : "", m.line});
        }
        continue;
      }
      if (m.val.kind == node::SEQ || m.val.kind == node::MAP)
        fail(m.line, "'" + m.key + "' must map to one " + (names ? "field name" : "value"));
      if (m.key.empty()) fail(m.line, "an empty name in 'mapping'");
      const std::string to = m.val.kind == node::SCALAR ? m.val.text : "";
      if (names && to.empty()) fail(m.line, "'" + m.key + "' is mapped to an empty name");
      if (names && !sg_ecs_looking(to))
        fail(m.line, "'" + m.key + "' is mapped to '" + to +
                         "', which is not an ECS field name (dotted lower-case names such as "
                         "process.command_line)");
      x.mapping.push_back({m.key, to, m.line});
    }
    // A name mapped onto a name this mapping renames again would depend on
    // the order the mapping is applied in: refused.
    if (names) {
      // `emplace` keeps the first line seen for a repeated `from`, and the message quotes that
      // line.
      std::unordered_map<std::string, int> from;
      for (const auto &m : x.mapping) from.emplace(m.from, m.line);
      for (const auto &m : x.mapping) {
        auto it = from.find(m.to);
        // Example: with a→b and b→c, the pair a→b finds b among the sources and fails, quoting b's
        // line. The `m.to != m.from` test lets a self-mapping fall through to its own message
        // below.
        if (it != from.end() && m.to != m.from)
          fail(m.line, "'" + m.from + "' is mapped to '" + m.to + "', which line " +
                           std::to_string(it->second) + " maps again (a loop or a chain)");
        if (m.to == m.from) fail(m.line, "'" + m.from + "' is mapped onto itself");
      }
    }
    return x;
  }

  // Each condition of a list under `e` must be a mapping whose type is
  // `want`; `what` names the kind of condition in messages.
  void check_conditions(const entry &e, const char *what, const char *want) const {
    // Validates every item before the callers walk them, so the callers can take each condition to
    // be a mapping with the right type.
    if (e.val.kind != node::SEQ) fail(e.line, "'" + e.key + "' must be a list of conditions");
    for (const node &c : e.val.seq) {
      int line = c.line ? c.line : e.line;
      if (c.kind != node::MAP) fail(line, std::string("a ") + what + " must be a mapping");
      const entry *type = c.get_entry("type");
      if (!type) fail(line, std::string("the ") + what + " has no 'type'");
      const std::string &ty = text(*type, "a condition type");
      if (ty != want)
        fail(type->line, std::string("unknown ") + what + " type '" + ty + "' (" + want + ")");
    }
  }

  // Repeated `rule_conditions` keys append to the same list. `applies` requires all of the
  // conditions together.
  void rule_conditions(const entry &e, sg_transformation &x) const {
    check_conditions(e, "rule condition", "logsource");
    for (const node &c : e.val.seq) {
      int line = c.line ? c.line : e.line;
      sg_logsource_cond lc;
      lc.line = line;
      for (const entry &k : c.map) {
        if (k.key == "type") continue;
        if (k.key == "category") lc.category = text(k, "a logsource category");
        else if (k.key == "product") lc.product = text(k, "a logsource product");
        else if (k.key == "service") lc.service = text(k, "a logsource service");
        else
          fail(k.line, "unsupported logsource condition key '" + k.key +
                           "' (category, product, service)");
      }
      if (lc.category.empty() && lc.product.empty() && lc.service.empty())
        fail(line, "a logsource condition names no category, product or service");
      x.rule_conditions.push_back(std::move(lc));
    }
  }

  // The fields of every `include_fields` condition are merged into one list. If `fields` is
  // missing, `fail` does not return, so the loop below never dereferences a null pointer.
  void field_conditions(const entry &e, sg_transformation &x) const {
    check_conditions(e, "field name condition", "include_fields");
    for (const node &c : e.val.seq) {
      int line = c.line ? c.line : e.line;
      const entry *fields = nullptr;
      for (const entry &k : c.map) {
        if (k.key == "type") continue;
        if (k.key == "fields") fields = &k;
        else fail(k.line, "unsupported include_fields key '" + k.key + "' (fields)");
      }
      if (!fields || fields->val.kind != node::SEQ || fields->val.seq.empty())
        fail(fields ? fields->line : line, "include_fields needs 'fields', a list of field names");
      for (const node &f : fields->val.seq) {
        if (f.kind != node::SCALAR || f.text.empty())
          fail(f.line ? f.line : fields->line, "'fields' items must be field names");
        x.include_fields.push_back(f.text);
      }
    }
  }
};

// The first segment of a dotted name: lower-case ASCII letters, digits, '_' and '@' only.
bool lower_segment(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '@')) return false;
  return true;
}

// Later segments also allow upper case and '-'. The cast to unsigned char keeps `isalnum` defined
// for bytes above 127.
bool any_segment(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '@' && c != '-') return false;
  return true;
}

// An empty condition field matches any value of the rule.
bool holds(const std::string &cond, const std::string &rule) { return cond.empty() || cond == rule; }

// A transformation with no rule conditions applies to every rule.
bool applies(const sg_transformation &t, const sg_rule_logsource &ls) {
  for (const sg_logsource_cond &c : t.rule_conditions)
    if (!holds(c.category, ls.category) || !holds(c.product, ls.product) ||
        !holds(c.service, ls.service))
      return false;
  return true;
}

} // namespace

// The catalogue is asked first; it takes a C string, hence the copy. Otherwise at least one dot is
// needed: "winlog.event_data.Hashes" passes, while "Process.x" (upper-case root), "process." and
// "a..b" (empty segment) fail.
bool sg_ecs_looking(std::string_view name) {
  if (name.empty()) return false;
  std::string n(name);
  if (vdr_ecs_field_acceptable(n.c_str(), nullptr)) return true;
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || !lower_segment(name.substr(0, dot))) return false;
  for (size_t start = dot + 1;;) {
    size_t end = name.find('.', start);
    // When there is no further dot, the count is npos and `substr` takes the rest of the name.
    std::string_view seg = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (!any_segment(seg)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// `out` is reset first, so a failed parse never leaves fields from an earlier pipeline. Only
// `pipe_error` is caught here; any other exception reaches the caller.
std::string sg_pipeline_parse(std::string_view text, const std::string &file, sg_pipeline &out) {
  out = sg_pipeline{};
  out.file = file;
  try {
    sg_yaml::stream s = sg_yaml::read_stream(text, 2);
    // Only the first YAML problem is reported.
    if (!s.problems.empty())
      return file + ", " + s.problems.front().what + " (this is not a YAML pipeline)";
    if (s.docs.size() != 1) return file + ": a pipeline file holds one YAML document";
    pipe_reader(file).read(s.docs[0].root, out);
  } catch (const pipe_error &e) {
    return e.what();
  }
  // An unnamed pipeline is called by its file name.
  if (out.name.empty()) out.name = file;
  return "";
}

std::string sg_pipeline_load(const std::string &spec, sg_pipeline &out) {
  // Built-in names are tried before any file, so a spec equal to a built-in name never opens a
  // file.
  for (const sg_builtin_pipeline &b : sg_builtin_pipelines)
    if (spec == b.name)
      return sg_pipeline_parse(
          std::string_view(reinterpret_cast<const char *>(b.text), b.size), b.file, out);
  // "x.yml" counts as a path, but ".yml" alone (four characters) does not. A plain word such as
  // "foo" gets the list of built-ins instead.
  const bool path = spec.find('/') != std::string::npos ||
                    (spec.size() > 4 && spec.compare(spec.size() - 4, 4, ".yml") == 0) ||
                    (spec.size() > 5 && spec.compare(spec.size() - 5, 5, ".yaml") == 0);
  if (!path) {
    return "unknown pipeline '" + spec + "' (built in: " + sg_pipeline_builtin_names() +
           "; a pipeline file is named by a path ending in .yml)";
  }
  FILE *f = fopen(spec.c_str(), "rb");
  if (!f) return spec + ": cannot read: " + strerror(errno);
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // The limit (16 << 20 = 16777216 bytes) is checked after each append, so up to one more 64 KiB
    // chunk may be read before the refusal.
    if (text.size() > (16u << 20)) {
      fclose(f);
      return spec + ": larger than 16 MiB; this is no pipeline";
    }
  }
  // `fread` returning 0 means either end of file or an error; `ferror` tells them apart.
  bool bad = ferror(f);
  fclose(f);
  if (bad) return spec + ": cannot read";
  return sg_pipeline_parse(text, spec, out);
}

std::string sg_pipeline_builtin_names() {
  std::string names;
  for (const sg_builtin_pipeline &b : sg_builtin_pipelines)
    names += (names.empty() ? "" : ", ") + std::string(b.name);
  return names;
}

// A stable sort keeps the given order among equal priorities. Priorities 0, -5, 0 run as -5 first,
// then the two 0s as given.
void sg_pipeline_order(std::vector<sg_pipeline> &p) {
  std::stable_sort(p.begin(), p.end(),
                   [](const sg_pipeline &a, const sg_pipeline &b) { return a.priority < b.priority; });
}

// Pipelines run in vector order, so the caller orders them with `sg_pipeline_order` first. On an
// error return, `fields` keeps the changes already made.
std::string sg_pipeline_apply(const std::vector<sg_pipeline> &pipelines,
                              const sg_rule_logsource &ls, std::vector<sg_mapped_field> &fields) {
  for (const sg_pipeline &p : pipelines)
    for (const sg_transformation &t : p.transformations) {
      // Placeholders are not applied here; `sg_pipeline_placeholder` resolves them on demand.
      if (!applies(t, ls) || t.kind == sg_transformation::VALUE_PLACEHOLDERS) continue;
      for (sg_mapped_field &f : fields) {
        // `map_string` replaces the value with the first matching pair's target. It ignores
        // `mapped_by`, so several transformations may change one value. `include_fields` is
        // compared with the field's current, possibly renamed, name.
        if (t.kind == sg_transformation::MAP_STRING) {
          if (!f.has_value) continue;
          if (!t.include_fields.empty() &&
              std::find(t.include_fields.begin(), t.include_fields.end(), f.field) ==
                  t.include_fields.end())
            continue;
          for (const auto &m : t.mapping)
            if (f.value == m.from) {
              f.value = m.to;
              break;
            }
          continue;
        }
        for (const auto &m : t.mapping) {
          if (f.field != m.from) continue;
          std::string where = p.file + ", line " + std::to_string(m.line);
          // A field renamed once (a→b) that a later transformation renames again (b→c) is refused.
          // `mapped_by` records the first rename for the message.
          if (!f.mapped_by.empty())
            return "field '" + f.field + "' was mapped by " + f.mapped_by + " and is mapped again by " +
                   where + " (a loop or a chain of mappings)";
          f.field = m.to;
          f.mapped_by = where;
          break;
        }
      }
    }
  return "";
}

// Within one transformation, every pair with this name adds a value. A later applicable
// transformation that defines the name replaces those values: A with `user: [a, b]` and then B
// with `user: c` yields just "c".
bool sg_pipeline_placeholder(const std::vector<sg_pipeline> &pipelines, const sg_rule_logsource &ls,
                             const std::string &name, std::vector<std::string> &values) {
  values.clear();
  for (const sg_pipeline &p : pipelines)
    for (const sg_transformation &t : p.transformations) {
      if (t.kind != sg_transformation::VALUE_PLACEHOLDERS || !applies(t, ls)) continue;
      bool here = false;
      for (const auto &m : t.mapping)
        if (m.from == name) {
          // A later definition replaces an earlier one.
          if (!here) values.clear();
          here = true;
          values.push_back(m.to);
        }
    }
  // Each matching pair pushes a value, even an empty one, so false means only that no applicable
  // transformation defines the name.
  return !values.empty();
}
