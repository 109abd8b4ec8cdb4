// Streams of log lines read in batches of whole lines and worked on by a
// fixed set of threads ("lanes"), for the commands that normalize a stream
// (`normalize`, `detect`). The caller keeps the batches in input order and
// writes each once it is done, so the output does not depend on the number
// of lanes, and bounds the batches in flight, so memory stays flat.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/normalize.h"
#include "core/worker_pool.h"

// Bytes asked of the input per read; a batch is what one read brings, cut
// back to its last line feed.
constexpr size_t kLineReadSize = 256 * 1024;

typedef struct __natsMsg natsMsg;

// Where a batch's lines came from when the source is a message stream: one
// message per line, in order, with its stream sequence. The source
// acknowledges them once the batch's results are out (line_source::done).
// Empty for a file.
struct batch_origin {
  std::vector<natsMsg *> msgs;
  std::vector<uint64_t> seq;
  batch_origin() = default;
  batch_origin(const batch_origin &) = delete;
  batch_origin &operator=(const batch_origin &) = delete;
  ~batch_origin() { release(); }
  // Frees the messages without acknowledging them: the stream delivers them
  // again.
  void release();
};

// Where a stream of lines comes from: a file (line_reader) or a message
// stream (nats_source, cli/nats_io.h).
class line_source {
 public:
  virtual ~line_source() = default;
  // Fills `in` with the next whole lines (only the last batch may end
  // without a line feed) and `origin` with what they came from; false at
  // the end of the input or after a read error (error() tells).
  virtual bool next(std::string &in, batch_origin &origin) = 0;
  // Whether next() would return at once.
  virtual bool ready() = 0;
  virtual bool error() const = 0;
  // The batch's results are out: its input may go. 0, or -1 after a message.
  virtual int done(batch_origin &origin) { return 0; }
};

// Reads the input into batches of whole lines.
class line_reader final : public line_source {
 public:
  line_reader(int fd, const char *name, size_t max_line) : fd_(fd), name_(name), max_line_(max_line) {}

  bool next(std::string &in, batch_origin &) override { return next(in); }
  bool next(std::string &in) {
    in.swap(carry_);
    carry_.clear();
    for (;;) {
      if (eof_) return !in.empty();
      const size_t got = read_some(in);
      if (error_) return false;
      if (got == 0) continue; // end of input: the rest is the last line
      if (const void *lf = memrchr(in.data(), '\n', in.size())) {
        const size_t cut = static_cast<size_t>(static_cast<const char *>(lf) - in.data()) + 1;
        carry_.assign(in, cut, std::string::npos);
        in.resize(cut);
        return true;
      }
      // No line feed yet. A line longer than max_line is kept only as far
      // as the limit (plus one byte, so that it is seen to be too long); the
      // rest of it is read and dropped.
      if (in.size() > max_line_) {
        in.resize(max_line_ + 1);
        skip_line();
        return !error_;
      }
    }
  }

  bool error() const override { return error_; }
  // Whether a read would return at once (data or end of input are there).
  bool ready() override {
    if (eof_) return true;
    pollfd pfd{fd_, POLLIN, 0};
    return poll(&pfd, 1, 0) != 0;
  }

 private:
  // Appends up to one read's worth of input to s; 0 at the end of the input.
  // Every byte is kept: a zero byte is a byte of its line like any other.
  size_t read_some(std::string &s) {
    const size_t old = s.size();
    s.resize(old + kLineReadSize);
    ssize_t n;
    do {
      n = read(fd_, s.data() + old, kLineReadSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      fprintf(stderr, "veldra: read error on %s: %s\n", name_, strerror(errno));
      error_ = true;
      s.resize(old);
      return 0;
    }
    s.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
    return static_cast<size_t>(n);
  }

  // Reads and drops input up to and including the next line feed; what
  // follows it is kept for the next batch.
  void skip_line() {
    std::string buf;
    while (!eof_ && !error_) {
      buf.clear();
      const size_t got = read_some(buf);
      if (const void *lf = got ? memchr(buf.data(), '\n', got) : nullptr) {
        carry_.assign(static_cast<const char *>(lf) + 1,
                      buf.data() + buf.size() - (static_cast<const char *>(lf) + 1));
        return;
      }
    }
  }

  int fd_;
  const char *name_;
  size_t max_line_;
  std::string carry_; // the start of a line whose line feed is not read yet
  bool eof_ = false;
  bool error_ = false;
};

// Normalizer contexts of a stream's lanes: the first holds the loaded
// rulebase, the others share it.
struct lane_contexts {
  std::vector<ln_ctx> v;
  ~lane_contexts() { // the first holds the rulebase the others share: it goes last
    for (size_t i = v.size(); i-- > 0;) ln_exitCtx(v[i]);
  }
};

// Loads `jobs` contexts from the rulebase text, in the rulebase's directory:
// first the text as read, then (when that fails) with the basic-types
// include expanded. The loader's messages are printed; a load with errors
// fails. 0, or 3 after a message.
int load_lane_contexts(const char *rulebase, const char *text, vdr_norm_engine engine, size_t jobs,
                       lane_contexts &out);
// A whole number from lo to hi, or -1.
long long parse_count(const char *text, long long lo, long long hi);
// Opens the lines for reading: "-" is standard input. -1 after a message.
int open_input(const char *path);

struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd > STDIN_FILENO) close(fd);
  }
};


// Batches in flight for `jobs` lanes: enough to keep every lane busy while
// the calling thread reads and writes.
inline size_t batch_slots(size_t jobs) { return jobs == 1 ? 1 : 2 * jobs + 2; }

// Runs the stream: reads batches of whole lines, has `work(lane, batch)` done
// on the lanes (in this thread when there is one lane) and hands each done
// batch to `take(batch)` in input order, then tells the source it is done
// (`take` has put its results out). At most batch_slots(jobs) batches are
// in flight, so memory stays flat; what `take` wrote reaches its reader
// whenever the input pauses (`flush`). 0 at the end of the input; 3 on a
// read error or when flush, take (returning non-zero) or the source's done
// fails. Batch has `std::string in` and `batch_origin origin`.
template <class Batch, class Work, class Take, class Flush>
int run_batches(line_source &reader, size_t jobs, Work work, Take take, Flush flush) {
  const size_t n_slots = batch_slots(jobs);
  std::vector<std::unique_ptr<Batch>> slots;
  std::vector<Batch *> free_slots;
  for (size_t i = 0; i < n_slots; ++i) {
    slots.push_back(std::make_unique<Batch>());
    free_slots.push_back(slots.back().get());
  }
  // Lane k works on the pool's worker k, so per-lane state needs no lock.
  std::unique_ptr<vdr_worker_pool> pool;
  if (jobs > 1) pool = std::make_unique<vdr_worker_pool>(jobs);
  std::deque<std::pair<Batch *, uint64_t>> in_flight; // in input order, with tickets
  bool input_done = false;
  int status = 0;
  while (status == 0) {
    // Read while there are free slots, but do not wait for slow input while
    // finished batches could be written.
    while (!input_done && !free_slots.empty() && (in_flight.empty() || reader.ready())) {
      if (in_flight.empty() && !reader.ready() && flush() != 0) {
        status = 3;
        break;
      }
      Batch *b = free_slots.back();
      if (!reader.next(b->in, b->origin)) {
        input_done = true;
        if (reader.error()) status = 3;
        break;
      }
      free_slots.pop_back();
      uint64_t ticket = 0;
      if (pool)
        ticket = pool->submit([&work, b](size_t lane) { work(lane, *b); });
      else
        work(0, *b);
      in_flight.emplace_back(b, ticket);
    }
    if (status != 0 || in_flight.empty()) break;
    auto [b, ticket] = in_flight.front();
    if (pool) pool->wait(ticket);
    in_flight.pop_front();
    free_slots.push_back(b);
    status = take(*b) == 0 && reader.done(b->origin) == 0 ? 0 : 3;
  }
  pool.reset(); // lanes finish the batches they hold before the caller's state goes
  return status;
}

// Calls f(line, len) for each line of a batch's text as `check` reads
// samples: split on line feeds, a carriage return before the line feed
// dropped, empty lines skipped; *n_lines counts every line, empty ones too.
// Stops early when f returns false.
template <class F>
void for_each_line(const std::string &in, size_t *n_lines, F f) {
  const char *p = in.data();
  const char *const end = p + in.size();
  while (p < end) {
    const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    const char *line = p;
    size_t len = static_cast<size_t>(eol - p);
    p = eol < end ? eol + 1 : end;
    ++*n_lines;
    if (len && line[len - 1] == '\r') --len;
    if (len == 0) continue;
    if (!f(line, len)) return;
  }
}

// --jobs: lanes for the stream (default, text null: the number of cores), at
// most kMaxLanes. 0, or 3 after a message.
constexpr long kMaxLanes = 256;
int parse_jobs(const char *text, size_t *jobs);
// --source-id techno-product: the stamp of every event. 0, or 3 after a
// message.
int parse_source_id(const char *id, vdr_norm_opts &o);
// One warning per field whose values did not read as its ECS type.
void warn_untyped(const vdr_norm_untyped &untyped);
// The text of a version-2 rulebase (free it), or null with *status 3 after
// a read error or 5 when it is not version 2, each after a message.
char *read_v2_rulebase(const char *path, int *status);
