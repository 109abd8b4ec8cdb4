// Windows events as the event log writes them, {"Event":{"System":{...},
// "EventData":{...}}} as converters and forwarders turn them into JSON, read
// under Sigma's field names: each EventData member and each member of
// UserData's inner object by its own name (blanks removed), and from System
// the members Sigma names (EventID, Channel, Provider_Name, ...).
#include "sigma/sg_event.h"
#include "sigma/logsource_table.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace {

using sv = std::string_view;

bool starts(sv s, sv p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }

// The text of an element written with its attributes: {"#text": 4688,
// "#attributes": {...}} and the like.
bool is_text_member(sv s) { return s == "#text" || s == "#value" || s == "value" || s == "_"; }

// The attribute of "Provider.#attributes.Name", "Provider_attributes.Name",
// "Provider.@Name" or "Provider.Name": sets element and attribute; an empty
// attribute for the element's own text.
void split_element(sv rest, sv *element, sv *attribute) {
  const size_t dot = rest.find('.');
  sv m = rest.substr(0, dot);
  sv r = dot == sv::npos ? sv() : rest.substr(dot + 1);
  if (m.size() > 11 && m.substr(m.size() - 11) == "_attributes") {
    *element = m.substr(0, m.size() - 11);
    *attribute = r;
    return;
  }
  *element = m;
  if (starts(r, "#attributes.")) r.remove_prefix(12);
  else if (starts(r, "@")) r.remove_prefix(1);
  else if (is_text_member(r)) r = sv();
  *attribute = r;
}

// System members read as they are named.
constexpr sv kSystemNames[] = {"EventID", "Channel", "Computer", "Level", "Task",
                               "Keywords", "EventRecordID", "Version", "Opcode"};

// Sigma's name for a member of System, or empty to keep the path.
sv system_name(sv rest, bool *is_time) {
  sv element, attribute;
  split_element(rest, &element, &attribute);
  if (attribute.empty()) {
    for (sv n : kSystemNames)
      if (element == n) return n;
    return sv();
  }
  if (element == "Provider" && attribute == "Name") return "Provider_Name";
  if (element == "Security" && attribute == "UserID") return "Security_UserID";
  if (element == "TimeCreated" && attribute == "SystemTime") *is_time = true;
  return sv();
}

// A name without its blanks ("Source Name" is read as SourceName), kept in
// the event's arena only when it has any.
sv unblanked(sg_event *ev, sv name) {
  if (name.find(' ') == sv::npos) return name;
  char buf[SG_EVENT_MAX_KEY];
  size_t n = 0;
  for (char c : name)
    if (c != ' ' && n < sizeof buf) buf[n++] = c;
  return ev->text.keep(sv(buf, n));
}

// The position of a Data list element ("Data[3].@Name" is 3, its rest
// "@Name"), or -1.
int data_index(sv s, sv *rest) {
  if (!starts(s, "Data[")) return -1;
  size_t i = 5;
  int at = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && at < 1000000) at = at * 10 + (s[i++] - '0');
  if (i == 5 || i >= s.size() || s[i] != ']') return -1;
  ++i;
  *rest = i < s.size() && s[i] == '.' ? s.substr(i + 1) : s.substr(i);
  return at;
}

} // namespace

bool sg_event_windows_names(sg_event *ev, sg_winevent_counts *w) {
  if (ev->kv.empty() || !starts(ev->kv.front().k, "Event.")) return false;
  // The pairs as read, kept between events (no allocation once warm).
  thread_local std::vector<sg_kv> pairs;
  pairs.assign(ev->kv.begin(), ev->kv.end());
  // Data lists ([{"@Name": "Image", "#text": "..."}, ...]): names and texts
  // by position, joined once every pair is seen.
  struct data_item {
    sv name, text;
    bool seen = false;
  };
  thread_local std::vector<data_item> data;
  data.clear();
  bool data_cut = false;
  sv time;
  ev->kv.clear();
  ev->reindex();
  for (const sg_kv &p : pairs) {
    sv k = p.k;
    if (starts(k, "Event.EventData.")) {
      k.remove_prefix(16);
      sv rest;
      const int at = data_index(k, &rest);
      if (at >= 0 && size_t(at) >= SG_EVENT_MAX_DATA) {
        // Past the bound the readers keep one item to show the cut.
        data_cut = true;
        continue;
      }
      if (at >= 0) {
        if (size_t(at) >= data.size()) data.resize(size_t(at) + 1);
        data_item &d = data[size_t(at)];
        d.seen = true;
        if (rest.empty() || is_text_member(rest)) d.text = p.v;
        else if (rest == "@Name" || rest == "Name" || rest == "#attributes.Name") d.name = p.v;
        else ev->add(p.k, p.v);
        continue;
      }
      ev->add(unblanked(ev, k), p.v);
    } else if (starts(k, "Event.UserData.")) {
      // UserData holds one element whose members are the fields.
      k.remove_prefix(15);
      const size_t dot = k.find('.');
      ev->add(dot == sv::npos ? p.k : unblanked(ev, k.substr(dot + 1)), p.v);
    } else if (starts(k, "Event.System.")) {
      bool is_time = false;
      const sv name = system_name(k.substr(13), &is_time);
      if (is_time) time = p.v;
      ev->add(name.empty() ? p.k : name, p.v);
    } else if (k == "Event.EventData") {
      // Not an object: kept whole under its own name, and counted.
      ev->add("EventData", p.v);
      w->bad_eventdata++;
    } else {
      ev->add(p.k, p.v);
    }
  }
  for (size_t i = 0; i < data.size(); i++) {
    if (!data[i].seen) continue;
    if (data[i].name.empty()) {
      // No name to read it under: kept by position, and counted.
      char key[32];
      const int n = snprintf(key, sizeof key, "Data[%zu]", i);
      ev->add(ev->text.keep(sv(key, size_t(n))), data[i].text);
      w->unnamed_data++;
      continue;
    }
    ev->add(unblanked(ev, data[i].name), data[i].text);
  }
  if (data_cut) w->cut_data++;
  // The event says what it is, so rules of other products (Linux, network
  // devices, ...), services and categories are kept from it as from any
  // event that declares them: its channel is a service and its EventID on
  // that service a category, as the logsource table says.
  if (!ev->get("techno")) ev->add("techno", "windows");
  const sv *channel = ev->get("Channel"), *id = ev->get("EventID");
  if (channel && id) {
    static constexpr sv kElement[] = {"event.category[0]", "event.category[1]", "event.category[2]",
                                      "event.category[3]"};
    sv service, categories[4];
    const size_t n = sg_windows_event_source(*channel, *id, &service, categories, 4);
    if (!service.empty() && !ev->get("product")) ev->add("product", service);
    if (n && !ev->get("event.category") && !ev->get(kElement[0]))
      for (size_t i = 0; i < n; i++) ev->add(kElement[i], categories[i]);
  }
  if (!time.empty() && !ev->get("@timestamp") && !ev->get("_ts"))
    ev->add("@timestamp", time);
  return true;
}
