// Sigma events: an events file (a JSON array or JSON Lines) read one event
// at a time and flattened to field/value pairs, and event times.
//
// The reader walks the text in place and hands out one event per call, so a
// file of any number of events is processed with the memory of one event;
// an event keeps every field it has (no cap), the last occurrence of a key
// winning. An event's pairs view the text given to sg_events_begin: it must
// outlive the event's use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A field of an event: views into the text being read when the JSON needs no
// unescaping, else into the event's own store.
struct sg_kv {
  std::string_view k;
  std::string_view v;
};

// Event text that is not a plain slice of the input (unescaped strings,
// flattened keys, defaults): copied into blocks that are never moved, so the
// views stay valid until clear(), and kept between events, so reading events
// allocates only while the largest event seen so far grows.
class sg_arena {
 public:
  // A copy of s, followed by a NUL.
  std::string_view keep(std::string_view s) {
    if (block_ < blocks_.size() && blocks_[block_].size - used_ > s.size()) {
      char *d = blocks_[block_].p.get() + used_;
      if (!s.empty()) memcpy(d, s.data(), s.size());
      d[s.size()] = '\0';
      used_ += s.size() + 1;
      return std::string_view(d, s.size());
    }
    return keep_in_new_block(s);
  }
  void clear() {
    block_ = 0;
    used_ = 0;
  }

 private:
  struct block {
    std::unique_ptr<char[]> p;
    size_t size;
  };
  std::vector<block> blocks_;
  std::string_view keep_in_new_block(std::string_view s);
  size_t block_ = 0, used_ = 0;
};

struct sg_event {
  std::vector<sg_kv> kv;
  double ts = 0;       // event time in seconds since the epoch
  bool has_ts = false; // ts came from a valid "@timestamp" or "_ts"
  sg_arena text;       // what kv views outside the input

  sg_event() = default;
  // The pairs may view the arena: an event is moved, never copied.
  sg_event(const sg_event &) = delete;
  sg_event &operator=(const sg_event &) = delete;
  sg_event(sg_event &&) = default;
  sg_event &operator=(sg_event &&) = default;

  void clear();
  // Adds or replaces a pair; an empty key is ignored. Both views must stay
  // valid as long as the event is used (the input, text.keep(), literals).
  void add(std::string_view k, std::string_view v);
  // Adds a pair whose key the caller knows the event does not hold yet.
  void add_new(std::string_view k, std::string_view v) {
    if (k.empty()) return;
    kv.push_back(sg_kv{k, v});
    if (indexed_) index_added();
  }
  // Forgets the key index (after kv was emptied by hand).
  void reindex() { indexed_ = 0; }
  // The value of the pair with that key, or null.
  const std::string_view *get(std::string_view k) const;
  // A NUL-terminated copy of a value, valid until clear().
  const char *c_str(std::string_view v) { return text.keep(v).data(); }

 private:
  // Positions of kv by key hash (open addressing, 0 = free, else position
  // + 1), built once an event holds many fields so replacing a repeated key
  // stays cheap for very wide events; kept between events.
  std::vector<uint32_t> index_;
  size_t indexed_ = 0; // pairs entered in index_; 0 while there is none
  size_t find(std::string_view k) const; // position in kv, or SIZE_MAX
  void index_put(size_t pos);
  void index_added(); // the last pair of kv joins the index
  void index_grow();
};

// Longest flattened key kept, and elements taken from each JSON array.
constexpr size_t SG_EVENT_MAX_KEY = 255;
constexpr size_t SG_EVENT_MAX_ARRAY = 8;
// Items read from a Windows event's EventData Data list, which holds all its
// fields and so is read whole (not cut at SG_EVENT_MAX_ARRAY) up to this
// bound against hostile input; the readers hand over one item more, so an
// event past the bound is counted as partial.
constexpr size_t SG_EVENT_MAX_DATA = 4096;
constexpr std::string_view SG_EVENT_DATA_LIST = "Event.EventData.Data";
// Object members of one event (at any depth), counted before it is parsed:
// the JSON parser's time grows with the square of an object's size.
constexpr size_t SG_EVENT_MAX_MEMBERS = 4096;

// Events that could be read only in part: Windows events in their nested
// form, and any event with bytes that are not UTF-8 in its strings.
struct sg_winevent_counts {
  uint64_t bad_eventdata = 0; // an EventData that is no object, kept whole
  uint64_t unnamed_data = 0;  // Data list items without a name, kept by position
  uint64_t cut_data = 0;      // Data lists longer than SG_EVENT_MAX_DATA, cut there
  uint64_t bad_utf8 = 0;      // events with bytes that are not UTF-8, kept as they are
  uint64_t partial_events = 0; // events with any of these
  size_t first_partial_line = 0; // line of the first such event, 0 if none
};
// Renames the fields of a Windows event in the nested form ({"Event":
// {"System":{...},"EventData":{...}}}, flattened as "Event.System.EventID"
// ...) to Sigma's names: each EventData member and each member of UserData's
// inner object by its name without blanks, each named item of an EventData
// "Data" list likewise (every item up to SG_EVENT_MAX_DATA; unnamed ones by
// position), and from System EventID, Channel, Computer, Level, Task,
// Keywords, EventRecordID, Version, Opcode, Provider_Name (the
// provider's Name attribute) and Security_UserID; TimeCreated's SystemTime
// is the event time ("@timestamp") unless the event has one, and the event
// declares its source unless it does: "techno" windows, and for a channel
// the logsource table knows its service as "product" and the category of
// its EventID there as "event.category". Other members
// keep their paths. False, and nothing changed, for an event of another form.
bool sg_event_windows_names(sg_event *ev, sg_winevent_counts *w);

struct sg_event_reader {
  const char *text = nullptr;
  size_t len = 0;
  size_t pos = 0;
  bool lines = false; // JSON Lines; otherwise one JSON array
  bool done = false;
  std::string techno, product;
  sg_winevent_counts windows;
  size_t event_at = 0; // offset of the event being read
};

// Starts reading: false with the message "events must be JSON or JSONL" when
// the text is neither (a UTF-8 byte order mark at its start is skipped).
// techno and product (may be null) are added to every event that lacks them.
bool sg_events_begin(sg_event_reader *r, const char *text, size_t len, const char *techno,
                     const char *product, std::string *err);
// The next event: 1 read, 0 at the end, -1 on a malformed event or text,
// the message naming the line ("events JSON is not an array: ... at line N",
// "event JSON parse failed at line N", "the event at line N has more than
// 4096 object members (limit 4096)", "out of memory").
int sg_events_next(sg_event_reader *r, sg_event *ev, std::string *err);

// Parses an event time: ISO 8601 (date, optional time with fraction, "Z" or
// an offset) or epoch seconds or milliseconds (a number of 1e11 or more is
// taken as milliseconds). False for anything else, or a time outside the
// years 1 to 9999.
bool sg_parse_time(std::string_view text, double *out);
