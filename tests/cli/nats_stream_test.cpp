// `normalize` and `detect` as workers of a JetStream stream, against a real
// `nats-server -js` on a free loopback port with its store in a temporary
// directory: every line gets exactly one result through two workers, a
// worker killed in the middle leaves no line without its result, a server
// restart loses nothing, and bad URLs and unreachable servers are clear
// failures.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_veldra.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string server_binary() {
  for (const char *p : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

// A port nobody listens on now.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &log) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Polls until f() holds or the deadline passes.
template <class F>
bool wait_for(F f, int seconds) {
  const auto end = clock_type::now() + std::chrono::seconds(seconds);
  while (clock_type::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// The exit status of a child, waiting at most `seconds`; -1 if it did not
// end (it is then killed).
int reap(pid_t pid, int seconds) {
  int st = 0;
  const bool ended = wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, seconds);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// nats-server -js on a free loopback port, its store in a temporary
// directory; stopped (and the directory removed) with the fixture.
struct nats_server {
  temp_dir dir;
  std::string bin = server_binary();
  int port = free_port();
  pid_t pid = -1;

  bool start() {
    pid = spawn({bin, "-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd", dir / "store"},
                dir / "server.log");
    return wait_for(
        [&] {
          natsConnection *nc = nullptr;
          if (natsConnection_ConnectTo(&nc, url().c_str()) != NATS_OK) return false;
          natsConnection_Destroy(nc);
          return true;
        },
        20);
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      reap(pid, 20);
      pid = -1;
    }
  }
  ~nats_server() { stop(); }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port); }
  std::string log() const { return slurp(dir / "server.log"); }
};

// The test's own client: streams IN (subject "in") and OUT (subject "out",
// duplicates detected over two minutes), a consumer of IN whose messages
// come again two seconds after a worker stops acknowledging them.
struct client {
  natsConnection *nc = nullptr;
  jsCtx *js = nullptr;
  explicit client(const std::string &url) {
    natsOptions *o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, url.c_str());
    natsOptions_SetMaxReconnect(o, 200);
    natsOptions_SetReconnectWait(o, 100);
    EXPECT_EQ(natsConnection_Connect(&nc, o), NATS_OK);
    natsOptions_Destroy(o);
    EXPECT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  }
  ~client() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  void add_stream(const char *name, const char *subject) {
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = name;
    const char *subjects[] = {subject};
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    jsStreamInfo *si = nullptr;
    jsErrCode jerr{};
    ASSERT_EQ(js_AddStream(&si, js, &sc, nullptr, &jerr), NATS_OK) << jerr;
    jsStreamInfo_Destroy(si);
  }
  void add_consumer(const char *stream, const char *name) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = name;
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = 2000000000LL; // nanoseconds
    cc.MaxAckPending = 1000000;
    jsConsumerInfo *ci = nullptr;
    jsErrCode jerr{};
    ASSERT_EQ(js_AddConsumer(&ci, js, stream, &cc, nullptr, &jerr), NATS_OK) << jerr;
    jsConsumerInfo_Destroy(ci);
  }
  void publish_lines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const std::string line = "job " + std::to_string(i) + " done";
      ASSERT_EQ(js_PublishAsync(js, "in", line.data(), static_cast<int>(line.size()), nullptr), NATS_OK);
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 30000;
    ASSERT_EQ(js_PublishAsyncComplete(js, &po), NATS_OK);
  }
  // Messages stored in a stream; 0 while it cannot be asked.
  uint64_t count(const char *stream) {
    jsStreamInfo *si = nullptr;
    if (js_GetStreamInfo(&si, js, stream, nullptr, nullptr) != NATS_OK) return 0;
    const uint64_t n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return n;
  }
  // Every message of a stream, with its "Nats-Msg-Id".
  std::vector<std::pair<std::string, std::string>> read_all(const char *stream) {
    std::vector<std::pair<std::string, std::string>> v;
    natsSubscription *sub = nullptr;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream;
    so.Config.AckPolicy = js_AckNone;
    jsErrCode jerr{};
    EXPECT_EQ(js_PullSubscribe(&sub, js, ">", nullptr, nullptr, &so, &jerr), NATS_OK) << jerr;
    const uint64_t total = count(stream);
    while (v.size() < total) {
      natsMsgList list{};
      if (natsSubscription_Fetch(&list, sub, 1000, 5000, &jerr) != NATS_OK) break;
      for (int i = 0; i < list.Count; ++i) {
        const char *id = nullptr;
        natsMsgHeader_Get(list.Msgs[i], "Nats-Msg-Id", &id);
        v.emplace_back(std::string(natsMsg_GetData(list.Msgs[i]),
                                   static_cast<size_t>(natsMsg_GetDataLength(list.Msgs[i]))),
                       id ? id : "");
      }
      natsMsgList_Destroy(&list);
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    return v;
  }
};

const char kRulebase[] = "version=2\nrule=:job %n:number% done\n";

// The results of lines 0..n-1 ("job N done"), each exactly once with the id
// of its input: none missing, none twice.
void expect_one_result_per_line(client &c, size_t n) {
  const auto msgs = c.read_all("OUT");
  ASSERT_EQ(msgs.size(), n);
  std::set<std::string> ids;
  std::vector<int> seen(n, 0);
  for (const auto &[data, id] : msgs) {
    EXPECT_TRUE(ids.insert(id).second) << id;
    const size_t at = data.find("\"n\":\"");
    ASSERT_NE(at, std::string::npos) << data;
    const size_t k = strtoul(data.c_str() + at + 5, nullptr, 10);
    ASSERT_LT(k, n) << data;
    // Input k was the stream's message k + 1.
    EXPECT_EQ(id, "IN/workers/" + std::to_string(k + 1)) << data;
    ++seen[k];
  }
  for (size_t k = 0; k < n; ++k) ASSERT_EQ(seen[k], 1) << "line " << k;
}

class NatsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server.bin.empty()) GTEST_SKIP() << "nats-server is not installed (make deps installs it)";
    ASSERT_TRUE(server.start()) << server.log();
    spill(work / "job.rb", kRulebase);
    c = std::make_unique<client>(server.url());
    c->add_stream("IN", "in");
    c->add_stream("OUT", "out");
    c->add_consumer("IN", "workers");
  }
  pid_t worker(const std::string &log, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{VELDRA_BIN, "normalize", "-r", work / "job.rb", "-j", "1",
                                  "--from", server.url() + "/IN/workers", "--to",
                                  server.url() + "/out"};
    args.insert(args.end(), extra.begin(), extra.end());
    return spawn(args, work / log);
  }
  // A stop is a clean drain: what is in flight is finished and
  // acknowledged, and the worker exits 0.
  void drain(pid_t pid, const std::string &log) {
    kill(pid, SIGTERM);
    EXPECT_EQ(reap(pid, 30), 0) << slurp(work / log);
  }
  nats_server server;
  temp_dir work;
  std::unique_ptr<client> c;
};

TEST_F(NatsStream, TwoWorkersGiveExactlyOneResultPerLine) {
  const size_t n = 100000;
  c->publish_lines(0, n);
  const pid_t a = worker("a.log"), b = worker("b.log", {"--max-inflight", "1000"});
  ASSERT_TRUE(wait_for([&] { return c->count("OUT") >= n; }, 120))
      << c->count("OUT") << "\n" << slurp(work / "a.log") << slurp(work / "b.log");
  drain(a, "a.log");
  drain(b, "b.log");
  expect_one_result_per_line(*c, n);
}

TEST_F(NatsStream, AWorkerKilledInTheMiddleLeavesNoLineWithoutResult) {
  const size_t n = 20000;
  c->publish_lines(0, n);
  const pid_t a = worker("a.log", {"--max-inflight", "500"});
  ASSERT_TRUE(wait_for([&] { return c->count("OUT") >= n / 4; }, 60)) << slurp(work / "a.log");
  kill(a, SIGKILL);
  EXPECT_LT(c->count("OUT"), n) << "the worker was killed after the last line";
  reap(a, 10);
  // Its unacknowledged messages come again to the next worker; results it
  // had stored are not stored twice.
  const pid_t b = worker("b.log");
  ASSERT_TRUE(wait_for([&] { return c->count("OUT") >= n; }, 60))
      << c->count("OUT") << "\n" << slurp(work / "b.log");
  // Redeliveries come two seconds after the kill: wait until the consumer
  // has nothing left unacknowledged.
  ASSERT_TRUE(wait_for(
      [&] {
        jsConsumerInfo *ci = nullptr;
        if (js_GetConsumerInfo(&ci, c->js, "IN", "workers", nullptr, nullptr) != NATS_OK) return false;
        const bool idle = ci->NumAckPending == 0 && ci->NumPending == 0 && ci->NumRedelivered == 0;
        jsConsumerInfo_Destroy(ci);
        return idle;
      },
      60));
  drain(b, "b.log");
  expect_one_result_per_line(*c, n);
}

TEST_F(NatsStream, AServerRestartLosesNothing) {
  const size_t n = 20000;
  c->publish_lines(0, n);
  const pid_t a = worker("a.log", {"--max-inflight", "500"});
  ASSERT_TRUE(wait_for([&] { return c->count("OUT") >= n / 4; }, 60)) << slurp(work / "a.log");
  server.stop();
  ASSERT_TRUE(server.start()) << server.log();
  ASSERT_TRUE(wait_for([&] { return c->count("OUT") >= n; }, 90))
      << c->count("OUT") << "\n" << slurp(work / "a.log");
  drain(a, "a.log");
  EXPECT_NE(slurp(work / "a.log").find("connection lost; reconnecting"), std::string::npos);
  expect_one_result_per_line(*c, n);
}

// sigma match --jsonl reads its events from the stream and publishes its
// hits: the same hits as from a file, each with the id of its event.
TEST_F(NatsStream, SigmaMatchFromTheStream) {
  const std::string ex = std::string(VELDRA_SOURCE_DIR) + "/examples";
  veldra_call prep;
  prep.args = {"sigma", "compile", ex + "/sigma/sshd.yml", "-o", work / "s.sigmac"};
  ASSERT_EQ(run_veldra(prep).status, 0);
  prep.args = {"normalize", "-r", ex + "/linux-syslog.rb", "--source-id", "linux-sshd", "-s",
               ex + "/corpus/OpenSSH_2k.log", "-o", work / "events.jsonl", "-j", "1"};
  ASSERT_EQ(run_veldra(prep).status, 0);
  std::vector<std::string> events = lines_of(slurp(work / "events.jsonl"));
  events.resize(400);
  std::string text;
  for (const std::string &e : events) {
    text += e + "\n";
    ASSERT_EQ(js_Publish(nullptr, c->js, "in", e.data(), static_cast<int>(e.size()), nullptr, nullptr), NATS_OK);
  }
  spill(work / "some.jsonl", text);
  veldra_call file_run;
  file_run.args = {"sigma", "match", "--sigmac", work / "s.sigmac", "--jsonl", "-j", "1", "--events",
                   work / "some.jsonl"};
  const veldra_run want = run_veldra(file_run);
  ASSERT_EQ(want.status, 0) << want.err;
  std::vector<std::string> hits = lines_of(want.out);
  hits.pop_back(); // the kpi line
  ASSERT_GT(hits.size(), 10u);

  const pid_t a = spawn({VELDRA_BIN, "sigma", "match", "--sigmac", work / "s.sigmac", "--jsonl",
                         "-j", "2", "--from", server.url() + "/IN/workers", "--to",
                         server.url() + "/out"},
                        work / "a.log");
  ASSERT_TRUE(wait_for([&] { return c->count("OUT") >= hits.size(); }, 60)) << slurp(work / "a.log");
  drain(a, "a.log");
  const auto got = c->read_all("OUT");
  ASSERT_EQ(got.size(), hits.size() + 1); // and the kpi line, without an id
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(got[i].first, hits[i]);
    // {"event":N,...}: event N (from 0) is the stream's message N + 1.
    const size_t n = strtoul(hits[i].c_str() + 9, nullptr, 10);
    EXPECT_EQ(got[i].second.rfind("IN/workers/" + std::to_string(n + 1), 0), 0u) << got[i].second;
  }
  EXPECT_NE(got.back().first.find("\"kpi\""), std::string::npos);
  EXPECT_EQ(got.back().second, "");

  // From the file to the subject: the same hits, without ids.
  file_run.args.insert(file_run.args.end(), {"--to", server.url() + "/out"});
  const veldra_run to = run_veldra(file_run);
  ASSERT_EQ(to.status, 0) << to.err;
  EXPECT_EQ(to.out, "");
  const auto all = c->read_all("OUT");
  ASSERT_EQ(all.size(), 2 * got.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(all[got.size() + i].first, hits[i]);
    EXPECT_EQ(all[got.size() + i].second, "");
  }
}

// A stream input mixes with a file output, which is appended to as batches
// are acknowledged; detect's hits of a stream name the stream sequence.
TEST_F(NatsStream, StreamInputWithFileOutput) {
  c->publish_lines(0, 3);
  const pid_t a = spawn({VELDRA_BIN, "normalize", "-r", work / "job.rb", "--from",
                         server.url() + "/IN/workers", "-o", work / "out.jsonl"},
                        work / "a.log");
  ASSERT_TRUE(wait_for([&] { return lines_of(slurp(work / "out.jsonl")).size() == 3; }, 30))
      << slurp(work / "a.log");
  drain(a, "a.log");
  EXPECT_EQ(slurp(work / "out.jsonl"), "{\"n\":\"0\"}\n{\"n\":\"1\"}\n{\"n\":\"2\"}\n");
}

TEST_F(NatsStream, ServerSideFailuresAreNamed) {
  struct row {
    std::vector<std::string> args;
    const char *message;
  } rows[] = {
      {{"--from", server.url() + "/NOPE/workers"}, "the server has no stream NOPE"},
      {{"-s", "-", "--to", server.url() + "/nowhere"}, "no stream of the server stores the subject nowhere"},
      {{"--from", "nats://127.0.0.1:" + std::to_string(free_port()) + "/IN/workers"}, "cannot connect"},
  };
  for (const row &r : rows) {
    veldra_call call;
    call.args = {"normalize", "-r", work / "job.rb"};
    call.args.insert(call.args.end(), r.args.begin(), r.args.end());
    const veldra_run got = run_veldra(call);
    EXPECT_EQ(got.status, 3) << r.message;
    EXPECT_NE(got.err.find(r.message), std::string::npos) << got.err;
    EXPECT_EQ(got.err.rfind("veldra: ", 0), 0u) << got.err;
  }
}

// URLs and option mixes refused before anything is opened.
TEST(NatsOptions, BadUrlsAreUsageErrors) {
  temp_dir d;
  spill(d / "job.rb", kRulebase);
  struct row {
    std::vector<std::string> args;
    const char *message;
  } rows[] = {
      {{"--from", "http://h:4222/S/C"}, "is not nats://HOST:PORT/STREAM/CONSUMER: it does not begin with nats://"},
      {{"--from", "nats://h/S/C"}, "the port is missing"},
      {{"--from", "nats://h:0/S/C"}, "the port is not a number from 1 to 65535"},
      {{"--from", "nats://h:99999/S/C"}, "the port is not a number from 1 to 65535"},
      {{"--from", "nats://h:42x/S/C"}, "the port is not a number from 1 to 65535"},
      {{"--from", "nats://:4222/S/C"}, "the host is missing"},
      {{"--from", "nats://h:4222"}, "the stream is missing"},
      {{"--from", "nats://h:4222/S"}, "the consumer is missing"},
      {{"--from", "nats://h:4222/S/"}, "the consumer is missing"},
      {{"--from", "nats://h:4222/S.x/C"}, "the stream name holds"},
      {{"--from", "nats://h:4222/S/C/D"}, "the consumer name holds"},
      {{"--to", "nats://h:4222/"}, "is not nats://HOST:PORT/SUBJECT: the subject is missing"},
      {{"--to", "nats://h:4222/a..b"}, "the subject holds"},
      {{"--to", "nats://h:4222/a.*"}, "the subject holds"},
      {{"--from", "nats://h:4222/S/C", "-s", "x.log"}, "--from and --samples both name the input"},
      {{"--to", "nats://h:4222/out", "-o", "x.jsonl"}, "--to and --out both name the output"},
      {{"--max-inflight", "10"}, "--max-inflight needs --from or --to"},
      {{"--to", "nats://h:4222/out", "--max-inflight", "0"}, "--max-inflight takes a number"},
  };
  for (const char *cmd : {"normalize", "detect"}) {
    for (const row &r : rows) {
      veldra_call call;
      call.args = {cmd, "-r", d / "job.rb"};
      if (strcmp(cmd, "detect") == 0) call.args.insert(call.args.end(), {"--sigmac", d / "none"});
      call.args.insert(call.args.end(), r.args.begin(), r.args.end());
      const veldra_run got = run_veldra(call);
      EXPECT_EQ(got.status, 3) << cmd << " " << r.message;
      EXPECT_NE(got.err.find(r.message), std::string::npos) << cmd << ": " << got.err;
    }
  }
}

} // namespace

namespace {

// N workers each given --partition K/N find, together, exactly the hits and
// fires of one worker given everything: a correlation group never spans
// two partitions.
TEST(DetectPartition, PartitionsTogetherGiveTheWholeRun) {
  temp_dir d;
  const std::string ex = std::string(VELDRA_SOURCE_DIR) + "/examples";
  veldra_call compile;
  compile.args = {"sigma", "compile", ex + "/sigma/sshd.yml", "-o", d / "s.sigmac"};
  ASSERT_EQ(run_veldra(compile).status, 0);
  auto detect = [&](std::vector<std::string> extra) {
    veldra_call c;
    c.args = {"detect", "-r", ex + "/linux-syslog.rb", "--sigmac", d / "s.sigmac", "--corr",
              d / "s.sigmac.corr.json", "--source-id", "linux-sshd", "-s",
              ex + "/corpus/OpenSSH_2k.log", "-j", "2"};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    veldra_run r = run_veldra(c);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> v = lines_of(r.out);
    EXPECT_NE(v.back().find("\"kpi\""), std::string::npos);
    v.pop_back();
    return std::pair(v, r.out);
  };
  auto [whole, whole_out] = detect({});
  ASSERT_NE(whole_out.find("\"fires\":9,"), std::string::npos) << whole_out;
  std::vector<std::string> joined;
  size_t handled = 0;
  for (int k = 0; k < 3; ++k) {
    auto [part, out] = detect({"--partition", std::to_string(k) + "/3"});
    joined.insert(joined.end(), part.begin(), part.end());
    const size_t at = out.find("\"events\":");
    handled += strtoul(out.c_str() + at + 9, nullptr, 10);
    EXPECT_NE(out.find("\"other_partitions\":"), std::string::npos);
  }
  EXPECT_EQ(handled, 2000u);
  std::sort(whole.begin(), whole.end());
  std::sort(joined.begin(), joined.end());
  EXPECT_EQ(whole, joined);

  for (const char *bad : {"3/3", "1", "/3", "1/0", "x/2", "1/65537"}) {
    veldra_call c;
    c.args = {"detect", "-r", ex + "/linux-syslog.rb", "--sigmac", d / "s.sigmac", "--corr",
              d / "s.sigmac.corr.json", "--partition", bad};
    const veldra_run r = run_veldra(c);
    EXPECT_EQ(r.status, 3) << bad;
    EXPECT_NE(r.err.find("--partition takes K/N"), std::string::npos) << r.err;
  }
  veldra_call no_corr;
  no_corr.args = {"detect", "-r", ex + "/linux-syslog.rb", "--sigmac", d / "s.sigmac",
                  "--partition", "0/2"};
  const veldra_run r = run_veldra(no_corr);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("--partition needs --corr"), std::string::npos) << r.err;
}

} // namespace
