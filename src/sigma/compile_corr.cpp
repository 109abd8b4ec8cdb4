// The correlation description written beside the image: correlation
// documents with their base rules resolved to rule ids of that image.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sigma/compile_model.h"

namespace sg_cc {

// The correlation description: null when there is no correlation document.
// It names the database it belongs to by the image's checksum, since its
// base rule ids are positions in that database only.
char *corr_json_from_docs(const std::vector<sg_doc> &docs, uint32_t image_crc) {
  // Base rules by name, or by id; a name or id used twice cannot be referred
  // to (0 marks it).
  std::map<std::string, uint32_t> by_name, by_id;
  uint32_t rid = 0;
  for (const sg_doc &d : docs) {
    if (d.is_corr) continue;
    ++rid;
    if (!d.name.empty() && !by_name.emplace(d.name, rid).second) by_name[d.name] = 0;
    if (!d.id.empty() && !by_id.emplace(d.id, rid).second) by_id[d.id] = 0;
  }
  json_text j;
  j.raw("{\"version\":1,\"sigmac_crc32c\":").num(image_crc).raw(",\"correlations\":[");
  bool any = false;
  for (const sg_doc &d : docs) {
    if (!d.is_corr) continue;
    std::vector<uint32_t> ids;
    for (const std::string &n : d.corr_rules) {
      auto it = by_name.find(n);
      uint32_t id = 0;
      if (it != by_name.end()) {
        id = it->second;
      } else if ((it = by_id.find(n)) != by_id.end()) {
        id = it->second;
      } else {
        doc_fail(d, d.corr_rules_line, "correlation names unknown rule '" + n + "'");
      }
      if (id == 0)
        doc_fail(d, d.corr_rules_line, "correlation names rule '" + n + "', which several rules share");
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    if (any) j.raw(",");
    any = true;
    j.raw("{\"id\":").str(d.name.empty() ? d.id : d.name);
    j.raw(",\"title\":").str(d.title);
    j.raw(",\"type\":").str(d.corr_type.empty() ? "event_count" : d.corr_type);
    j.raw(",\"base_rule_ids\":[");
    for (size_t i = 0; i < ids.size(); ++i) (i ? j.raw(",") : j).num(ids[i]);
    j.raw("],\"group_by\":[");
    for (size_t i = 0; i < d.group_by.size(); ++i) (i ? j.raw(",") : j).str(d.group_by[i]);
    j.raw("],\"timespan_s\":").num(d.timespan_s < 0 ? 300 : d.timespan_s);
    j.raw(",\"condition\":{\"op\":").str(d.corr_op.empty() ? "gte" : d.corr_op);
    j.raw(",\"count\":").num(d.corr_op.empty() ? 10 : d.corr_count);
    if (!d.corr_field.empty()) j.raw(",\"field\":").str(d.corr_field);
    j.raw("}");
    if (!d.mitre.empty()) j.raw(",\"mitre\":").str(d.mitre);
    j.raw(",\"level\":").str(d.level).raw("}");
  }
  if (!any) return nullptr;
  j.raw("]}");
  return j.release();
}

} // namespace sg_cc
