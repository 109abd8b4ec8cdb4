// Windows logsources as events carry them: a rule of a Windows category
// reads only the events that category's conditions select (process_creation
// is Sysmon's EventID 1, or Security's EventID 4688 whose image is
// NewProcessName), from the table data/sigma/logsources-thor.yml embedded at
// build time.
#include <mutex>

#include "sigma/compile_model.h"

namespace {

#include "sigma/sigma_logsources.inc"

std::vector<sg_cc::ls_variant> g_table_rows;
std::vector<std::string> g_table_category;

// Reads the table once: every Windows entry with event conditions.
void load_table() {
  using sg_yaml::node;
  const auto docs = sg_yaml::read_documents(
      std::string_view(reinterpret_cast<const char *>(sg_logsources_text), sg_logsources_size), 1);
  const node *ls = docs.empty() ? nullptr : docs[0].root.get("logsources");
  if (!ls || ls->kind != node::MAP) return;
  for (const sg_yaml::entry &e : ls->map) {
    const node *cat = e.val.get("category"), *prod = e.val.get("product"),
               *cond = e.val.get("conditions");
    if (!cat || !prod || !cond || prod->text != "windows" || cond->kind != node::MAP) continue;
    const node *ids = cond->get("EventID");
    if (!ids || cond->map.size() != 1) continue; // only EventID conditions are read
    sg_cc::ls_variant v;
    if (ids->kind == node::SCALAR) v.event_ids.push_back(ids->text);
    for (const node &i : ids->seq)
      if (i.kind == node::SCALAR) v.event_ids.push_back(i.text);
    if (const node *fm = e.val.get("fieldmappings"); fm && fm->kind == node::MAP)
      for (const sg_yaml::entry &m : fm->map)
        if (m.val.kind == node::SCALAR) v.fieldmap.emplace_back(m.key, m.val.text);
    g_table_category.push_back(cat->text);
    g_table_rows.push_back(std::move(v));
  }
}

} // namespace

namespace sg_cc {

std::vector<const ls_variant *> windows_variants(const sg_doc &d) {
  static std::once_flag once;
  std::call_once(once, load_table);
  std::vector<const ls_variant *> out;
  if (d.log_product != "windows" || d.log_category.empty()) return out;
  for (size_t i = 0; i < g_table_rows.size(); i++)
    if (g_table_category[i] == d.log_category) out.push_back(&g_table_rows[i]);
  return out;
}

} // namespace sg_cc
