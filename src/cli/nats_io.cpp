// A NATS JetStream stream as line source and result sink (see nats_io.h).
#include "cli/nats_io.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Set only by the signal handler and read by nats_stop_requested. sig_atomic_t keeps the handler's
// write whole.
volatile sig_atomic_t g_stop = 0;
// Every diagnostic from say begins with this. nats_message_prefix replaces it, so a command's
// messages carry the prefix it chose.
const char *g_prefix = "veldra";

// A diagnostic, begun with the command's prefix.
__attribute__((format(printf, 1, 2))) void say(const char *fmt, ...) {
  fprintf(stderr, "%s: ", g_prefix);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// Only sets the flag. The fetch loop sees it within kFetchWaitMs, and next() then returns false,
// so the stream ends as if the input had ended.
void on_stop_signal(int) { g_stop = 1; }

// How long the server may stay away (reconnection attempts, or results not
// stored) before the command gives up.
constexpr int64_t kGiveUpMs = 60000;
// With kGiveUpMs this gives 60000 / 500 = 120 reconnection attempts, set in open.
constexpr int64_t kReconnectWaitMs = 500;
// A fetch waits this long for messages, so a stop is seen soon.
constexpr int64_t kFetchWaitMs = 500;
// The server's answer to one publication.
constexpr int64_t kPublishWaitMs = 5000;

// A steady clock, so a change of the wall clock cannot shorten or stretch the give-up windows
// measured with it.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// NATS names of streams and durable consumers: printable ASCII without
// blanks, dots, wildcards or path separators.
bool plain_nats_name(const std::string &s) {
  // An empty name is refused, and 255 bytes is the longest one accepted.
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c > 0x7e || c == '.' || c == '*' || c == '>' || c == '/' || c == '\\')
      return false;
  return true;
}

// A subject to publish to: dot-separated tokens, none empty, no blanks and
// no wildcards.
bool plain_subject(const std::string &s) {
  // A leading or trailing dot would make an empty first or last token, and two dots in a row
  // (checked below) an empty middle one. Example: "a..b" fails at its first dot, "a.b" passes.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c > 0x7e || c == '*' || c == '>') return false;
    // A dot is never the last character here, as checked above, so s[i + 1] is always within the
    // subject.
    if (c == '.' && s[i + 1] == '.') return false;
  }
  return true;
}

// nats://HOST:PORT/REST: the host, port and REST, or a problem.
const char *split_url(const char *text, nats_url *u, std::string *rest) {
  static const char scheme[] = "nats://";
  if (strncmp(text, scheme, sizeof scheme - 1) != 0) return "it does not begin with nats://";
  const char *p = text + sizeof scheme - 1;
  const char *slash = strchr(p, '/');
  // The authority runs to the first slash after the scheme, or to the end when there is none.
  // Everything after that slash becomes rest.
  const std::string auth(p, slash ? static_cast<size_t>(slash - p) : strlen(p));
  if (auth.empty()) return "the host is missing";
  size_t colon;
  // A bracketed host is taken as an IPv6 address: only hex digits, colons and dots may appear
  // inside, and the port must follow the closing bracket. Example: "[::1]:4222" gives host "::1",
  // colon at 5 and port "4222".
  if (auth[0] == '[') {
    const size_t close = auth.find(']');
    if (close == std::string::npos || close == 1) return "the host is not a bracketed address";
    u->host = auth.substr(1, close - 1);
    for (char c : u->host)
      if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return "the host is not a bracketed address";
    colon = close + 1;
    if (colon >= auth.size() || auth[colon] != ':') return "the port is missing";
  } else {
    // The last colon splits host from port, so "localhost:4222" gives "localhost" and "4222". An
    // unbracketed host with colons of its own fails the character check below.
    colon = auth.rfind(':');
    if (colon == std::string::npos) return "the port is missing";
    u->host = auth.substr(0, colon);
    if (u->host.empty()) return "the host is missing";
    for (char c : u->host)
      if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
        return "the host holds a character that is not a letter, digit, dot or dash";
  }
  const std::string port = auth.substr(colon + 1);
  if (port.empty()) return "the port is missing";
  // At most five digits keeps atoi from overflowing. The range check below then refuses 0 and
  // values such as 99999.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return "the port is not a number from 1 to 65535";
  u->port = atoi(port.c_str());
  if (u->port < 1 || u->port > 65535) return "the port is not a number from 1 to 65535";
  // The text is kept as given, for messages. open rebuilds the server address from host and port
  // instead.
  u->text = text;
  if (slash)
    rest->assign(slash + 1);
  else
    rest->clear();
  // Null means success. Every failure is a fixed sentence that bad_url prints after the option and
  // the URL.
  return nullptr;
}

// Always returns 3, so callers return its result directly as their own status.
int bad_url(const char *opt, const char *text, const char *form, const char *problem) {
  say("%s: '%s' is not %s: %s\n", opt, text, form, problem);
  return 3;
}

} // namespace

// What the connection's callbacks reach. The library calls them on a thread
// of its own, the closed callback last: the state is freed only after it.
struct nats_link_state {
  // The URL as written, used in the callbacks' messages.
  std::string url;
  // Atomic because close sets it on the calling thread while on_disconnected reads it on the
  // library's thread.
  std::atomic<bool> closing{false}; // we close it: a disconnection is no news
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It is set by on_closed and awaited in nats_link::close before the state may be
  // deleted.
  bool closed = false;
};

namespace {

void on_disconnected(natsConnection *, void *closure) {
  auto *st = static_cast<nats_link_state *>(closure);
  // A drop caused by close itself goes unreported. Any other is announced, and the library then
  // retries as configured in open.
  if (!st->closing) say("%s: connection lost; reconnecting\n", st->url.c_str());
}

void on_reconnected(natsConnection *, void *closure) {
  auto *st = static_cast<nats_link_state *>(closure);
  say("%s: reconnected\n", st->url.c_str());
}

void on_closed(natsConnection *, void *closure) {
  auto *st = static_cast<nats_link_state *>(closure);
  // The flag is set under the lock, so close's wait_for cannot miss the notification between
  // testing the flag and starting to wait.
  std::lock_guard<std::mutex> lock(st->mu);
  st->closed = true;
  st->cv.notify_all();
}

} // namespace

// What a sink's error handler reaches: the sink's own failed list.
struct nats_failed_hook {
  // These point into the owning nats_sink, so the handler locks the same mutex as publish and
  // settle when it appends to the failed list.
  std::mutex *mu;
  std::vector<natsMsg *> *msgs;
  std::string *last_error;
};

namespace {

void on_publish_error(jsCtx *, jsPubAckErr *pae, void *closure) {
  auto *f = static_cast<nats_failed_hook *>(closure);
  std::lock_guard<std::mutex> lock(*f->mu);
  // Kept to publish again: the library leaves a message it no longer holds.
  f->msgs->push_back(pae->Msg);
  pae->Msg = nullptr;
  *f->last_error = pae->ErrText && *pae->ErrText ? pae->ErrText : natsStatus_GetText(pae->Err);
}

} // namespace

void batch_origin::release() {
  // Also run by the destructor and at the start of nats_source::next. A reused batch slot
  // therefore frees its previous messages that were never acknowledged.
  for (natsMsg *m : msgs) natsMsg_Destroy(m);
  msgs.clear();
  seq.clear();
}

// The pointer is stored, not copied, so the prefix must outlive every later diagnostic.
void nats_message_prefix(const char *prefix) { g_prefix = prefix; }

// Only the scheme is checked here; parse_nats_from and parse_nats_to check the rest.
bool is_nats_url(const char *text) { return text && strncmp(text, "nats://", 7) == 0; }

int parse_nats_from(const char *opt, const char *text, nats_url *out) {
  static const char form[] = "nats://HOST:PORT/STREAM/CONSUMER";
  std::string rest;
  if (const char *problem = split_url(text, out, &rest)) return bad_url(opt, text, form, problem);
  // Example: rest "in/work" splits at 2 into stream "in" and consumer "work". "in/" lacks the
  // consumer and "/x" the stream. "in/a/b" fails because the consumer "a/b" holds a slash.
  const size_t slash = rest.find('/');
  if (rest.empty() || slash == 0) return bad_url(opt, text, form, "the stream is missing");
  if (slash == std::string::npos || slash + 1 == rest.size())
    return bad_url(opt, text, form, "the consumer is missing");
  out->stream = rest.substr(0, slash);
  out->consumer = rest.substr(slash + 1);
  if (!plain_nats_name(out->stream))
    return bad_url(opt, text, form,
                   "the stream name holds a blank, dot, wildcard, slash or other character a "
                   "stream name cannot hold");
  if (!plain_nats_name(out->consumer))
    return bad_url(opt, text, form,
                   "the consumer name holds a blank, dot, wildcard, slash or other character a "
                   "consumer name cannot hold");
  return 0;
}

int parse_nats_to(const char *opt, const char *text, nats_url *out) {
  static const char form[] = "nats://HOST:PORT/SUBJECT";
  std::string rest;
  if (const char *problem = split_url(text, out, &rest)) return bad_url(opt, text, form, problem);
  if (rest.empty()) return bad_url(opt, text, form, "the subject is missing");
  if (!plain_subject(rest))
    return bad_url(opt, text, form,
                   "the subject holds a blank, a wildcard or an empty token between dots");
  out->subject = rest;
  return 0;
}

// Without the option, kDefaultMaxInflight is used. A given value must lie from 1 to
// kMaxMaxInflight.
int parse_max_inflight(const char *text, size_t *out) {
  if (!text) {
    *out = static_cast<size_t>(kDefaultMaxInflight);
    return 0;
  }
  const long long n = parse_count(text, 1, kMaxMaxInflight);
  if (n < 0) {
    say("--max-inflight takes a number of messages from 1 to %ld, not '%s'\n",
            kMaxMaxInflight, text);
    return 3;
  }
  *out = static_cast<size_t>(n);
  return 0;
}

void nats_catch_stop() {
  // sa_flags stays zero, so SA_RESTART is not set, and a blocking call interrupted by the signal
  // fails with EINTR instead of resuming.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Polled by nats_source::next and ready, so a stop ends the input at the next batch boundary
// rather than mid-batch.
bool nats_stop_requested() { return g_stop != 0; }

// ---- connection

nats_link::~nats_link() { close(); }

// The order matters. The state is marked closing first, so the coming disconnection is not
// reported. The JetStream context goes before its connection, and the state is deleted only once
// on_closed has run.
void nats_link::close() {
  if (state_) state_->closing = true;
  if (js_) jsCtx_Destroy(js_);
  js_ = nullptr;
  if (nc_) {
    natsConnection_Close(nc_);
    // The callbacks hold the state until the closed one has run.
    std::unique_lock<std::mutex> lock(state_->mu);
    // Waits at most five seconds for on_closed; done tells whether it ran.
    const bool done = state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->closed; });
    lock.unlock();
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
    if (!done) {
      state_ = nullptr; // never answered: the state stays, rather than be freed under a callback
      return;
    }
  }
  // Also reached when open failed before a connection existed. No connection then holds the state,
  // so it is deleted at once.
  delete state_;
  state_ = nullptr;
}

int nats_link::open(const nats_url &url, const jsOptions *jo) {
  url_ = url.text;
  state_ = new nats_link_state;
  state_->url = url_;
  natsOptions *o = nullptr;
  natsStatus s = natsOptions_Create(&o);
  const std::string server =
      "nats://" + (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
      ":" + std::to_string(url.port);
  if (s == NATS_OK) s = natsOptions_SetURL(o, server.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(o, "veldra");
  if (s == NATS_OK) s = natsOptions_SetTimeout(o, 2000);
  // Reconnect for about a minute, then the connection is closed for good.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, static_cast<int>(kGiveUpMs / kReconnectWaitMs));
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(o, kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, on_disconnected, state_);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, on_reconnected, state_);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(o, on_closed, state_);
  if (s == NATS_OK) s = natsConnection_Connect(&nc_, o);
  natsOptions_Destroy(o);
  // On failure the state stays allocated; close, run by the destructor, deletes it.
  if (s != NATS_OK) {
    say("%s: cannot connect: %s\n", url_.c_str(), natsStatus_GetText(s));
    return 3;
  }
  // jo is null for a source, giving default JetStream options. The sink passes its
  // asynchronous-publish settings here.
  s = natsConnection_JetStream(&js_, nc_, const_cast<jsOptions *>(jo));
  if (s != NATS_OK) {
    say("%s: %s\n", url_.c_str(), natsStatus_GetText(s));
    return 3;
  }
  return 0;
}

// Both read nc_, so they are only meaningful after open has connected.
bool nats_link::closed() const { return natsConnection_IsClosed(nc_); }
bool nats_link::connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

// ---- source

nats_source::~nats_source() {
  // Messages fetched and never put in a batch go back to the stream at once.
  for (natsMsg *m : pending_) {
    natsMsg_Nak(m, nullptr);
    natsMsg_Destroy(m);
  }
  if (sub_) natsSubscription_Destroy(sub_);
}

int nats_source::open(const nats_url &url, size_t batch_max) {
  // A batch_max of 0 is raised to 1, so every batch takes at least one message.
  batch_max_ = batch_max ? batch_max : 1;
  if (nats_link::open(url, nullptr) != 0) return 3;
  // Prefix of the result ids built by msg_id, e.g. "in/work/" followed by a stream sequence.
  id_prefix_ = url.stream + "/" + url.consumer + "/";
  jsConsumerInfo *ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  // Looking the consumer up first tells three cases apart: it exists, it or its stream is missing,
  // or JetStream cannot be reached.
  natsStatus s = js_GetConsumerInfo(&ci, js_, url.stream.c_str(), url.consumer.c_str(), nullptr, &jerr);
  if (s == NATS_OK) {
    jsConsumerInfo_Destroy(ci);
  } else if (jerr == JSStreamNotFoundErr) {
    say("%s: the server has no stream %s\n", url_.c_str(), url.stream.c_str());
    return 3;
  } else if (jerr == JSConsumerNotFoundErr) {
    // A durable pull consumer of the whole stream, each message acknowledged
    // by the worker that handled it.
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = url.consumer.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.DeliverPolicy = js_DeliverAll;
    // Allows up to 1000000 unacknowledged messages, so in practice the number in flight is bounded
    // by the source's batches.
    cc.MaxAckPending = 1000000;
    s = js_AddConsumer(&ci, js_, url.stream.c_str(), &cc, nullptr, &jerr);
    if (s != NATS_OK) {
      const char *why = nullptr;
      // nats_GetLastError refreshes s with the last status. The connection's error text, when
      // there is one, is printed instead of the status text.
      nats_GetLastError(&s);
      natsConnection_GetLastError(nc_, &why);
      say("%s: cannot create the consumer %s: %s\n", url_.c_str(),
              url.consumer.c_str(), why && *why ? why : natsStatus_GetText(s));
      return 3;
    }
    jsConsumerInfo_Destroy(ci);
  } else {
    say("%s: cannot reach JetStream (is the server run with -js?): %s\n",
            url_.c_str(), natsStatus_GetText(s));
    return 3;
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = url.stream.c_str();
  so.Consumer = url.consumer.c_str();
  // A pull subscription bound to the durable consumer: messages arrive only when fetch asks for
  // them.
  s = js_PullSubscribe(&sub_, js_, nullptr, url.consumer.c_str(), nullptr, &so, &jerr);
  if (s != NATS_OK) {
    say("%s: cannot pull from the consumer %s: %s\n", url_.c_str(),
            url.consumer.c_str(), natsStatus_GetText(s));
    return 3;
  }
  return 0;
}

bool nats_source::fetch(int64_t wait_ms) {
  natsMsgList list{};
  natsStatus s;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  // Asks only for what completes a batch. With batch_max 64 and 10 messages pending it asks for
  // 54. When a full batch is already pending it asks for 1.
  const int want = static_cast<int>(batch_max_ > pending_.size() ? batch_max_ - pending_.size() : 1);
  if (wait_ms > 0) {
    s = natsSubscription_Fetch(&list, sub_, want, wait_ms, &jerr);
  } else {
    jsFetchRequest req;
    jsFetchRequest_Init(&req);
    req.Batch = want;
    req.NoWait = true;
    // Expires is in nanoseconds, so 500 ms becomes 500000000.
    req.Expires = kFetchWaitMs * 1000000; // the library wants one; the server answers at once
    s = natsSubscription_FetchRequest(&list, sub_, &req);
  }
  // Messages leave the list before it is destroyed, so they stay in pending_ whatever the status.
  for (int i = 0; i < list.Count; ++i) {
    pending_.push_back(list.Msgs[i]);
    list.Msgs[i] = nullptr;
  }
  natsMsgList_Destroy(&list);
  // A timeout or an empty answer is a normal empty fetch, and it ends any run of failures.
  if (s == NATS_OK || s == NATS_TIMEOUT || s == NATS_NOT_FOUND) {
    failing_since_ = 0;
    return true;
  }
  if (closed()) {
    say("%s: the connection is closed: %s\n", url_.c_str(),
            natsStatus_GetText(s));
    error_ = true;
    return false;
  }
  // The server is away or its JetStream not back yet: try again, for a while.
  const int64_t now = now_ms();
  // failing_since_ marks the start of a run of failed fetches. 0 means none is running, and any
  // good fetch resets it.
  if (!failing_since_) failing_since_ = now;
  if (now - failing_since_ > kGiveUpMs) {
    say("%s: no messages could be fetched for %lld seconds: %s\n",
            url_.c_str(), static_cast<long long>(kGiveUpMs / 1000), natsStatus_GetText(s));
    error_ = true;
    return false;
  }
  // A short pause, longer while disconnected. Returning true keeps the loop in next fetching.
  nats_Sleep(connected() ? 50 : 100);
  return true;
}

bool nats_source::next(std::string &in, batch_origin &origin) {
  origin.release();
  in.clear();
  // Blocks, one kFetchWaitMs fetch at a time, until a message arrives, a stop is asked for or
  // fetch gives up.
  while (pending_.empty()) {
    if (error_ || nats_stop_requested()) return false;
    if (!fetch(kFetchWaitMs)) return false;
  }
  // A batch takes at most batch_max messages; the rest stay pending for the next call.
  const size_t n = pending_.size() < batch_max_ ? pending_.size() : batch_max_;
  for (size_t i = 0; i < n; ++i) {
    natsMsg *m = pending_[i];
    const char *data = natsMsg_GetData(m);
    size_t len = static_cast<size_t>(natsMsg_GetDataLength(m));
    // One message is one line: line feeds at its end are dropped, one inside
    // it reads as a blank.
    while (len && (data[len - 1] == '\n' || data[len - 1] == '\r')) --len;
    const size_t at = in.size();
    in.append(data, len);
    for (size_t k = at; k < in.size(); ++k)
      if (in[k] == '\n') in[k] = ' ';
    in.push_back('\n');
    // Sequence 0 is used when the metadata cannot be read, and msg_id then uses 0 as well.
    uint64_t seq = 0;
    jsMsgMetaData *meta = nullptr;
    if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
      seq = meta->Sequence.Stream;
      jsMsgMetaData_Destroy(meta);
    }
    // origin now holds the message: done acknowledges it, otherwise release frees it. seq stays
    // parallel to msgs, index for index.
    origin.msgs.push_back(m);
    origin.seq.push_back(seq);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
  return true;
}

bool nats_source::ready() {
  // Also true on error or stop, so run_batches calls next and learns of the end there instead of
  // waiting.
  if (error_ || nats_stop_requested() || !pending_.empty()) return true;
  // fetch(0) asks without waiting. A failed fetch also reports ready, so the following next
  // returns false and error() reports it.
  if (!fetch(0)) return true;
  return !pending_.empty();
}

int nats_source::done(batch_origin &origin) {
  // An acknowledgement that is lost (the server away) has the message
  // delivered again; its results then carry the same ids.
  for (natsMsg *m : origin.msgs) natsMsg_Ack(m, nullptr);
  origin.release();
  return 0;
}

// line counts from 1 within the batch, and k numbers a line's results. With prefix "in/work/",
// sequence 42 and k 2 the id is "in/work/42/2"; k 0 gives "in/work/42".
void nats_source::msg_id(const batch_origin &origin, size_t line, unsigned k,
                         std::string &out) const {
  out = id_prefix_;
  out += std::to_string(origin.seq[line - 1]);
  if (k) {
    out += '/';
    out += std::to_string(k);
  }
}

void nats_source::finish() {
  // Sends what is still buffered on the connection, acknowledgements included, waiting up to
  // kPublishWaitMs.
  if (nc_ && !closed()) natsConnection_FlushTimeout(nc_, kPublishWaitMs);
}

// ---- sink

nats_sink::~nats_sink() {
  // Closed first, so that no late answer reaches a freed list.
  close();
  // Messages still in failed_ were never stored; here they are only freed.
  for (natsMsg *m : failed_) natsMsg_Destroy(m);
  delete hook_;
}

int nats_sink::open(const nats_url &url, size_t max_pending) {
  subject_ = url.subject;
  // The hook is on the heap, so its address stays fixed for the library's error handler. The
  // destructor frees it only after close.
  hook_ = new nats_failed_hook{&mu_, &failed_, &last_error_};
  jsOptions jo;
  jsOptions_Init(&jo);
  // MaxPending bounds the asynchronous publications awaiting an answer. Past it, a publish waits
  // up to StallWait.
  jo.PublishAsync.MaxPending = static_cast<int64_t>(max_pending);
  jo.PublishAsync.StallWait = kPublishWaitMs;
  jo.PublishAsync.ErrHandler = on_publish_error;
  jo.PublishAsync.ErrHandlerClosure = hook_;
  if (nats_link::open(url, &jo) != 0) return 3;
  // A subject no stream stores would have every result refused: say so now.
  const std::string ask = "{\"subject\":\"" + subject_ + "\"}";
  natsMsg *reply = nullptr;
  natsStatus s = natsConnection_RequestString(&reply, nc_, "$JS.API.STREAM.NAMES", ask.c_str(),
                                              kPublishWaitMs);
  if (s != NATS_OK) {
    say("%s: cannot reach JetStream (is the server run with -js?): %s\n",
            url_.c_str(), natsStatus_GetText(s));
    return 3;
  }
  const std::string answer(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  // A plain text search of the JSON answer: a streams array holding at least one name begins with
  // a quote, and an empty array does not match.
  if (answer.find("\"streams\":[\"") == std::string::npos) {
    say("%s: no stream of the server stores the subject %s\n", url_.c_str(),
            subject_.c_str());
    return 3;
  }
  return 0;
}

int nats_sink::publish(const char *data, size_t len, const char *id) {
  natsMsg *m = nullptr;
  natsStatus s = natsMsg_Create(&m, subject_.c_str(), nullptr, data, static_cast<int>(len));
  // A Nats-Msg-Id header lets the stream drop a second message with the same id, as when a
  // redelivered input yields the same results.
  if (s == NATS_OK && id) s = natsMsgHeader_Set(m, "Nats-Msg-Id", id);
  if (s != NATS_OK) {
    natsMsg_Destroy(m);
    say("%s: out of memory publishing a result\n", url_.c_str());
    return -1;
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = kPublishWaitMs;
  s = js_PublishMsgAsync(js_, &m, &po);
  // A null m means the library took the message. Otherwise the message is still held here and goes
  // to failed_.
  if (s != NATS_OK && m) {
    // Not sent (the server away, too many unanswered): settle sends it again.
    std::lock_guard<std::mutex> lock(mu_);
    failed_.push_back(m);
    last_error_ = natsStatus_GetText(s);
  }
  // A failed send still returns 0; only settle decides that results are lost.
  return 0;
}

// Loops until every publication is stored, the connection closes or kGiveUpMs has passed. Each
// pass gathers the unanswered and failed messages and publishes them again.
int nats_sink::settle() {
  const int64_t start = now_ms();
  for (;;) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kPublishWaitMs;
    // Waits up to kPublishWaitMs for answers to every outstanding publication.
    const natsStatus s = js_PublishAsyncComplete(js_, &po);
    std::vector<natsMsg *> again;
    if (s != NATS_OK) {
      natsMsgList pend{};
      // When the wait did not complete, the unanswered messages are taken from the library to be
      // sent again.
      if (js_PublishAsyncGetPendingList(&pend, js_) == NATS_OK) {
        for (int i = 0; i < pend.Count; ++i) {
          again.push_back(pend.Msgs[i]);
          pend.Msgs[i] = nullptr;
        }
        natsMsgList_Destroy(&pend);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (s != NATS_OK && last_error_.empty()) last_error_ = natsStatus_GetText(s);
      again.insert(again.end(), failed_.begin(), failed_.end());
      failed_.clear();
    }
    // Returns only when nothing waits and the last completion wait succeeded.
    if (again.empty() && s == NATS_OK) return 0;
    const bool gone = closed();
    if (gone || now_ms() - start > kGiveUpMs) {
      // Giving up destroys the messages not stored, and the caller gets -1.
      for (natsMsg *m : again) natsMsg_Destroy(m);
      std::lock_guard<std::mutex> lock(mu_);
      if (gone)
        say("%s: the connection is closed; results are not stored: %s\n",
                url_.c_str(), last_error_.c_str());
      else
        say("%s: the server did not store results for %lld seconds: %s\n",
                url_.c_str(), static_cast<long long>(kGiveUpMs / 1000), last_error_.c_str());
      return -1;
    }
    // A pause before publishing again, longer while disconnected.
    nats_Sleep(connected() ? 50 : 100);
    for (natsMsg *m : again) {
      natsMsg *mm = m;
      // A publication refused again goes back to failed_, to be picked up on the next pass.
      if (js_PublishMsgAsync(js_, &mm, &po) != NATS_OK && mm) {
        std::lock_guard<std::mutex> lock(mu_);
        failed_.push_back(mm);
      }
    }
  }
}

// ---- results

int result_sink::open(const char *out, const nats_url *to, bool appending, size_t max_pending) {
  if (to) {
    subject_.emplace();
    // A subject sink's 3 becomes -1, so both kinds of output fail the same way.
    return subject_->open(*to, max_pending) == 0 ? 0 : -1;
  }
  // stream_io::open_output passes appending as true when the input comes from --from.
  return appending ? file_.open_appending(out) : file_.open(out);
}

int result_sink::put(const char *data, size_t len, const nats_source *src,
                     const batch_origin *origin, size_t line) {
  if (!subject_) return file_.write(data, len);
  // Ids are given only for lines from a message source. Results of a file input are published
  // without one.
  const bool ids = src && origin && !origin->msgs.empty();
  unsigned k = 0;
  // Each non-empty line of data is one message, and empty lines are skipped without using a k.
  // Example: "a\n\nb\n" publishes "a" with k 0 and "b" with k 1.
  for (const char *p = data, *end = data + len; p < end;) {
    const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    if (eol > p) {
      if (ids) src->msg_id(*origin, line, k++, id_);
      if (subject_->publish(p, static_cast<size_t>(eol - p), ids ? id_.c_str() : nullptr) != 0)
        return -1;
    }
    p = eol + 1;
  }
  return 0;
}

// For a subject, settle and commit wait until publications are stored, and flush does nothing. For
// a file, all three go to the file's own calls.
int result_sink::settle() { return subject_ ? subject_->settle() : file_.flush(); }
int result_sink::flush() { return subject_ ? 0 : file_.flush(); }
int result_sink::commit() { return subject_ ? subject_->settle() : file_.commit(); }

// ---- a stream command's input and output

int stream_io::parse(const char *from_opt, const char *to_opt, const char *max_inflight_opt,
                     const char *samples, const char *out, const char *input_opt) {
  from = from_opt;
  to = to_opt;
  // Each side may come from one place only, and --max-inflight is refused unless --from or --to is
  // given.
  if (from && samples) {
    say("--from and %s both name the input; give one\n", input_opt);
    return 3;
  }
  if (to && out) {
    say("--to and --out both name the output; give one\n");
    return 3;
  }
  if (max_inflight_opt && !from && !to) {
    say("--max-inflight needs --from or --to\n");
    return 3;
  }
  if (from && parse_nats_from("--from", from, &from_url) != 0) return 3;
  if (to && parse_nats_to("--to", to, &to_url) != 0) return 3;
  return parse_max_inflight(max_inflight_opt, &max_inflight);
}

int stream_io::open_input(const char *samples, size_t max_line, size_t jobs) {
  if (from) {
    in_name = from;
    nats_.emplace();
    // A batch per slot: what is in flight stays within --max-inflight.
    const size_t per_batch = max_inflight / batch_slots(jobs);
    if (nats_->open(from_url, per_batch ? per_batch : 1) != 0) return 3;
    // Signals are caught only for a message source, whose next returns false only on error or
    // stop.
    nats_catch_stop();
    return 0;
  }
  // ::open_input is the free function, not this member. It handles "-" and prints its own message.
  fd_.fd = ::open_input(samples);
  if (fd_.fd < 0) return 3;
  in_name = strcmp(samples, "-") == 0 ? "stdin" : samples;
  file_.emplace(fd_.fd, in_name, max_line);
  return 0;
}

int stream_io::open_output(const char *out) {
  return sink.open(out, to ? &to_url : nullptr, from != nullptr, max_inflight) == 0 ? 0 : 3;
}

int stream_io::put_batch(const char *text, size_t len,
                         const std::vector<std::pair<size_t, size_t>> &ends,
                         const batch_origin &origin) {
  if (!sink.to_subject()) {
    // To a file the batch goes out in one write. To a subject it is cut at each line's end, so
    // each piece gets the ids of its input line.
    if (sink.put(text, len, nullptr, nullptr, 0) != 0) return -1;
  } else {
    size_t start = 0;
    // ends holds pairs of input line number and end offset in text, in order. Each piece runs from
    // the previous end.
    for (const auto &[line, end] : ends) {
      if (sink.put(text + start, end - start, stream(), &origin, line) != 0) return -1;
      start = end;
    }
  }
  // For a message input, the batch's publications are settled before this returns. A file batch is
  // only written.
  return origin.msgs.empty() ? 0 : sink.settle();
}

int stream_io::finish() {
  // The output is committed or settled first, then the source flushes its acknowledgements,
  // whatever the commit returned.
  const int rc = sink.commit();
  if (nats_) nats_->finish();
  return rc == 0 ? 0 : 3;
}
