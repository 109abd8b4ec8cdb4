// Windows logsources as events carry them: a rule of a Windows category
// reads only the events that category's conditions select (process_creation
// is Sysmon's EventID 1, or Security's EventID 4688 whose image is
// NewProcessName), from the table data/sigma/logsources-thor.yml embedded at
// build time.
#include <mutex>

#include "sigma/compile_model.h"
#include "sigma/logsource_table.h"

namespace {

#include "sigma/sigma_logsources.inc"

std::vector<sg_cc::ls_variant> g_table_rows;
std::vector<std::string> g_table_category;
std::vector<std::string> g_table_service; // the service each row rewrites to
std::once_flag g_once;
// Channels ("WinEventLog:" sources) and the service each is.
std::vector<std::pair<std::string, std::string>> g_channels;

// Reads the table once: every Windows entry with event conditions.
void load_table() {
  using sg_yaml::node;
  const auto docs = sg_yaml::read_documents(
      std::string_view(reinterpret_cast<const char *>(sg_logsources_text), sg_logsources_size), 1);
  const node *ls = docs.empty() ? nullptr : docs[0].root.get("logsources");
  if (!ls || ls->kind != node::MAP) return;
  for (const sg_yaml::entry &e : ls->map) {
    const node *cat = e.val.get("category"), *prod = e.val.get("product"),
               *cond = e.val.get("conditions"), *svc = e.val.get("service"),
               *src = e.val.get("sources");
    if (prod && prod->text == "windows" && svc && src && src->kind == node::SEQ)
      for (const node &s : src->seq)
        if (s.kind == node::SCALAR && s.text.rfind("WinEventLog:", 0) == 0)
          g_channels.emplace_back(s.text.substr(12), svc->text);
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
    const node *rw = e.val.get("rewrite");
    const node *rs = rw ? rw->get("service") : nullptr;
    g_table_service.push_back(rs && rs->kind == node::SCALAR ? rs->text : "");
    g_table_rows.push_back(std::move(v));
  }
  // Each variant's channels: the sources of the service it rewrites to.
  for (size_t i = 0; i < g_table_rows.size(); i++)
    for (const auto &[ch, svc] : g_channels)
      if (svc == g_table_service[i]) g_table_rows[i].channels.push_back(ch);
}

} // namespace

namespace sg_cc {

std::vector<const ls_variant *> windows_variants(const sg_doc &d) {
  std::call_once(g_once, load_table);
  std::vector<const ls_variant *> out;
  if (d.log_product != "windows" || d.log_category.empty()) return out;
  for (size_t i = 0; i < g_table_rows.size(); i++)
    if (g_table_category[i] == d.log_category) out.push_back(&g_table_rows[i]);
  return out;
}

} // namespace sg_cc

size_t sg_windows_event_source(std::string_view channel, std::string_view event_id,
                               std::string_view *service, std::string_view *categories,
                               size_t max) {
  std::call_once(g_once, load_table);
  *service = std::string_view();
  for (const auto &[ch, svc] : g_channels)
    if (ch == channel) {
      *service = svc;
      break;
    }
  size_t n = 0;
  if (service->empty()) return 0;
  for (size_t i = 0; i < g_table_rows.size() && n < max; i++) {
    if (g_table_service[i] != *service) continue;
    for (const std::string &id : g_table_rows[i].event_ids)
      if (id == event_id) {
        bool seen = false;
        for (size_t k = 0; k < n; k++) seen |= categories[k] == g_table_category[i];
        if (!seen) categories[n++] = g_table_category[i];
        break;
      }
  }
  return n;
}
