// A NATS JetStream stream as the line source and the result sink of the
// commands that work on a stream of lines (`normalize`, `detect`,
// `sigma match --jsonl`).
//
// --from nats://HOST:PORT/STREAM/CONSUMER pulls messages, one line each, from
// a durable pull consumer (created with explicit acknowledgement when it does
// not exist); any number of processes may share the consumer. A batch's
// messages are acknowledged only once its results are out: flushed to the
// output file, or stored by the server when they go --to a subject.
//
// --to nats://HOST:PORT/SUBJECT publishes every result line as one message.
// A result of an input message carries the header "Nats-Msg-Id"
// STREAM/CONSUMER/SEQ (SEQ the input's stream sequence; the k-th further
// result of the same input adds "/k"), so a redelivered input's results are
// stored once by a stream with duplicate detection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/files.h"
#include "cli/line_batches.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __jsCtx jsCtx;
struct jsOptions;
struct nats_link_state;
struct nats_failed_hook;

// --max-inflight: messages taken from the stream and not yet acknowledged.
constexpr long kDefaultMaxInflight = 4096;
constexpr long kMaxMaxInflight = 1000000;

struct nats_url {
  std::string text;  // as given, for messages
  std::string host;
  int port = 0;
  std::string stream, consumer; // --from
  std::string subject;          // --to
};

// What every message of this module begins with (default "veldra").
void nats_message_prefix(const char *prefix);
// Whether the text names a NATS server ("nats://...").
bool is_nats_url(const char *text);
// Reads --from (nats://HOST:PORT/STREAM/CONSUMER) or --to
// (nats://HOST:PORT/SUBJECT). 0, or 3 after "PREFIX: OPT: 'URL' is not
// FORM: PROBLEM".
int parse_nats_from(const char *opt, const char *text, nats_url *out);
int parse_nats_to(const char *opt, const char *text, nats_url *out);
// --max-inflight. 0, or 3 after a message.
int parse_max_inflight(const char *text, size_t *out);

// Set by SIGTERM and SIGINT once nats_catch_stop() has run: the source then
// ends its input, so the batches in flight are finished, written and
// acknowledged before the command exits.
void nats_catch_stop();
bool nats_stop_requested();

// One connection to a server, reconnecting when the server goes away. Every
// message names the URL.
class nats_link {
 public:
  nats_link() = default;
  nats_link(const nats_link &) = delete;
  nats_link &operator=(const nats_link &) = delete;
  ~nats_link();
  // 0, or 3 after "veldra: URL: cannot connect: ...". `jo`: the JetStream
  // context's options (null: the defaults).
  int open(const nats_url &url, const jsOptions *jo);
  natsConnection *nc() const { return nc_; }
  jsCtx *js() const { return js_; }
  const std::string &url() const { return url_; }
  bool closed() const;
  bool connected() const;

 protected:
  // Closes the connection and waits (a few seconds at most) for its last
  // callback; again does nothing.
  void close();

  natsConnection *nc_ = nullptr;
  jsCtx *js_ = nullptr;
  std::string url_;
  nats_link_state *state_ = nullptr;
};

// Lines from a durable pull consumer, one message per line.
class nats_source final : public line_source, public nats_link {
 public:
  ~nats_source() override;
  // Connects and binds the consumer (creating it when the stream has none of
  // that name); batches hold at most `batch_max` messages. 0, or 3 after a
  // message.
  int open(const nats_url &url, size_t batch_max);
  bool next(std::string &in, batch_origin &origin) override;
  bool ready() override;
  bool error() const override { return error_; }
  int done(batch_origin &origin) override;
  // The "Nats-Msg-Id" of the k-th result (from 0) of the batch's line n
  // (from 1).
  void msg_id(const batch_origin &origin, size_t line, unsigned k, std::string &out) const;
  // Sends the acknowledgements still buffered; at the end of the run.
  void finish();

 private:
  // Fetches into pending_, waiting at most wait_ms. False after a failure
  // the source cannot go on from (error_ set, message printed).
  bool fetch(int64_t wait_ms);

  natsSubscription *sub_ = nullptr;
  std::string id_prefix_; // "STREAM/CONSUMER/"
  size_t batch_max_ = 1;
  std::vector<natsMsg *> pending_; // fetched, not yet in a batch
  int64_t failing_since_ = 0;      // when fetching began to fail, 0 when it works
  bool error_ = false;
};

// Results published to a subject.
class nats_sink final : public nats_link {
 public:
  ~nats_sink();
  // 0, or 3 after a message. `max_pending` bounds the results published
  // and not yet stored.
  int open(const nats_url &url, size_t max_pending);
  // Publishes one result line (without its line feed); id null for none.
  // 0, or -1 after a message.
  int publish(const char *data, size_t len, const char *id);
  // Waits until the server has stored every result published so far,
  // publishing again (under the same id) what failed or went unanswered
  // while the server was away. 0, or -1 after a message when the server
  // did not store them for a minute or the connection is closed for good.
  int settle();

 private:
  std::mutex mu_;
  nats_failed_hook *hook_ = nullptr;
  std::vector<natsMsg *> failed_; // answered with an error: publish again
  std::string last_error_;
  std::string subject_;
};

// Where a stream command's results go: the output (a file, appended to when
// the input is a stream, or standard output) or a subject. Results of an
// input line are handed over together; `settle` then makes sure everything
// handed over is out before the inputs are acknowledged.
class result_sink {
 public:
  // `out` is -o (null: standard output), `to` is --to (null: none);
  // `appending`: the file is appended to in place (a stream source). 0, or
  // -1 after a message.
  int open(const char *out, const nats_url *to, bool appending, size_t max_pending);
  bool to_subject() const { return subject_.has_value(); }
  // The results of one input (whole JSON lines); the origin and line give
  // their ids (origin null or without messages: none).
  int put(const char *data, size_t len, const nats_source *src, const batch_origin *origin,
          size_t line);
  // Everything put is out: flushed, or stored by the server.
  int settle();
  int flush();
  int commit();

 private:
  output_sink file_;
  std::optional<nats_sink> subject_;
  std::string id_;
};

// The input and output of a stream command: --samples or --from on one
// side, --out or --to on the other, in any mix.
struct stream_io {
  const char *from = nullptr, *to = nullptr;
  nats_url from_url, to_url;
  size_t max_inflight = static_cast<size_t>(kDefaultMaxInflight);
  const char *in_name = "stdin"; // for messages: the file, "stdin" or the URL
  result_sink sink;

  // Reads --from, --to and --max-inflight, each refused beside the option
  // it replaces. 0, or 3 after a message.
  int parse(const char *from_opt, const char *to_opt, const char *max_inflight_opt,
            const char *samples, const char *out, const char *input_opt = "--samples");
  // Opens the input (`samples` when there is no --from; "-" standard input):
  // batches for `jobs` lanes keep at most --max-inflight messages in
  // flight. 0, or 3 after a message.
  int open_input(const char *samples, size_t max_line, size_t jobs);
  // 0, or 3 after a message.
  int open_output(const char *out);
  line_source &source() { return nats_ ? static_cast<line_source &>(*nats_) : *file_; }
  // The stream the lines come from, or null for a file.
  const nats_source *stream() const { return nats_ ? &*nats_ : nullptr; }
  // Puts a batch's results out; when they came from a stream, makes sure
  // they are out before its messages are acknowledged. `ends` gives each
  // input line's results as (line, end offset in text). 0, or -1.
  int put_batch(const char *text, size_t len, const std::vector<std::pair<size_t, size_t>> &ends,
                const batch_origin &origin);
  // At the end of a run that went well: the output committed, the last
  // acknowledgements sent. 0, or 3 after a message.
  int finish();

 private:
  fd_guard fd_{-1};
  std::optional<line_reader> file_;
  std::optional<nats_source> nats_;
};
