// Helper of bench/nats_bench.sh (built by it): sets up the streams, feeds
// lines and times how long the workers take.
//
//   nats_feed URL setup              streams IN (in) and OUT (out, duplicates
//                                    detected), consumer IN/workers
//   nats_feed URL publish FILE N     publishes N lines, FILE's lines repeated
//   nats_feed URL wait-out N         seconds until OUT holds N messages
//   nats_feed URL wait-acked         seconds until IN/workers has nothing
//                                    left to deliver or acknowledge
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Seconds on the steady clock as a double. Only differences between two readings are printed, so
// the clock's epoch never matters, and the clock does not jump when the wall clock is set.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Prints the failed step with the library's text for the status, then returns 1 so that main can
// return it directly as the exit status.
int fail(const char *what, natsStatus s) {
  fprintf(stderr, "nats_feed: %s: %s\n", what, natsStatus_GetText(s));
  return 1;
}

// Number of messages the stream holds. A failed info request counts as 0, so wait-out keeps
// polling instead of stopping.
uint64_t stored(jsCtx *js, const char *stream) {
  jsStreamInfo *si = nullptr;
  if (js_GetStreamInfo(&si, js, stream, nullptr, nullptr) != NATS_OK) return 0;
  const uint64_t n = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  return n;
}

} // namespace

int main(int argc, char **argv) {
  // Usage errors exit with 2; NATS failures exit with 1 through fail.
  if (argc < 3) {
    fputs("usage: nats_feed URL setup|publish FILE N|wait-out N|wait-acked\n", stderr);
    return 2;
  }
  natsConnection *nc = nullptr;
  jsCtx *js = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, argv[1]);
  if (s != NATS_OK) return fail("connect", s);
  if ((s = natsConnection_JetStream(&js, nc, nullptr)) != NATS_OK) return fail("jetstream", s);
  const std::string cmd = argv[2];
  if (cmd == "setup") {
    for (const char *name : {"IN", "OUT"}) {
      jsStreamConfig sc;
      jsStreamConfig_Init(&sc);
      sc.Name = name;
      // Stream IN takes subject "in" and OUT takes "out", both stored in files.
      const char *subject = strcmp(name, "IN") == 0 ? "in" : "out";
      // Subjects points at a local that lives only for this iteration; that is enough because
      // js_AddStream uses it before the iteration ends.
      sc.Subjects = &subject;
      sc.SubjectsLen = 1;
      sc.Storage = js_FileStorage;
      jsStreamInfo *si = nullptr;
      if ((s = js_AddStream(&si, js, &sc, nullptr, nullptr)) != NATS_OK) return fail("stream", s);
      jsStreamInfo_Destroy(si);
    }
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = "workers";
    cc.AckPolicy = js_AckExplicit;
    // Lets up to 1,000,000 delivered messages stay unacknowledged at once.
    cc.MaxAckPending = 1000000;
    jsConsumerInfo *ci = nullptr;
    if ((s = js_AddConsumer(&ci, js, "IN", &cc, nullptr, nullptr)) != NATS_OK) return fail("consumer", s);
    jsConsumerInfo_Destroy(ci);
  } else if (cmd == "publish" && argc == 5) {
    std::vector<std::string> lines;
    std::ifstream in(argv[3]);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) lines.push_back(l);
    // A non-numeric N parses as 0 and publishes nothing; an empty or unreadable file also
    // publishes nothing.
    const size_t n = strtoul(argv[4], nullptr, 10);
    for (size_t i = 0; i < n && !lines.empty(); ++i) {
      const std::string &l = lines[i % lines.size()];
      if ((s = js_PublishAsync(js, "in", l.data(), static_cast<int>(l.size()), nullptr)) != NATS_OK)
        return fail("publish", s);
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 60000;
    // Publishes are asynchronous. This waits up to 60000 ms for every outstanding acknowledgement,
    // and a failure there returns 1.
    if ((s = js_PublishAsyncComplete(js, &po)) != NATS_OK) return fail("publish", s);
  } else if (cmd == "wait-out" && argc == 4) {
    const uint64_t n = strtoull(argv[3], nullptr, 10);
    const double t0 = now_s();
    while (stored(js, "OUT") < n) nats_Sleep(5);
    printf("%.3f\n", now_s() - t0);
  } else if (cmd == "wait-acked") {
    const double t0 = now_s();
    for (;;) {
      jsConsumerInfo *ci = nullptr;
      // A failed info request is retried after the sleep rather than ending the wait.
      if (js_GetConsumerInfo(&ci, js, "IN", "workers", nullptr, nullptr) == NATS_OK) {
        // Idle only when no message is left to deliver and none delivered is still unacknowledged.
        const bool idle = ci->NumAckPending == 0 && ci->NumPending == 0;
        jsConsumerInfo_Destroy(ci);
        if (idle) break;
      }
      nats_Sleep(5);
    }
    printf("%.3f\n", now_s() - t0);
  } else {
    fputs("nats_feed: unknown command\n", stderr);
    return 2;
  }
  // Reached only on the success paths; every earlier return leaves cleanup to process exit.
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return 0;
}
