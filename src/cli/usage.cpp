// The usage text: one constant, written whole.
#include "cli/usage.h"

#include <cerrno>
#include <unistd.h>

const char usage_text[] = R"USAGE(usage: veldra check --rulebase FILE --samples FILE [options]
       veldra check --rulebase FILE --expect FILE [--samples FILE] [options]
       veldra triad --rulebase FILE --out DIR [options]
       veldra spec --spec FILE [options]
       veldra propose --samples FILE [options]
       veldra extract --rulebase FILE --samples FILE [options]
       veldra normalize --rulebase FILE [--samples FILE|-] [-o FILE] [--source-id ID]
                        [--engine auto|vaderad|legacy] [--jobs N] [--keep-line]
                        [--from nats://HOST:PORT/STREAM/CONSUMER]
                        [--to nats://HOST:PORT/SUBJECT] [--max-inflight N]
       veldra detect --rulebase FILE --sigmac FILE [--corr FILE] [--samples FILE|-]
                     [--source-id ID] [--jobs N] [-o FILE] [--with-event]
                     [--from URL] [--to URL] [--max-inflight N] [--partition K/N]
       veldra explain --rulebase FILE [--samples FILE|-] [--line TEXT]... [-f text|json]
                      [-o FILE]
       veldra translate --rulebase FILE [options]
       veldra ecs --rulebase FILE
       veldra sigma compile FILE.yml [-o out.sigmac] [--pipeline NAME|FILE ...]
                            [--allow-unmapped] [--full]
       veldra sigma match --sigmac FILE --events FILE [--techno T --product P] [--explain]
                          [--jsonl [--with-event] [--jobs N] [--from URL] [--to URL]
                          [--max-inflight N]]
       veldra sigma correlate --sigmac FILE --corr FILE --events FILE [--jsonl [--with-event]]
       veldra sigma lint FILE.yml [--source-id ID] [--pipeline NAME|FILE ...]
                            [--allow-unmapped]
       veldra --version

Compare the legacy recursive walker against the VaderAD bytecode engine
over a v2 rulebase and a set of log samples. triad writes the exchange
directory (parser.rulebase and meta.yaml) from a proven rulebase.
It does not re-run the engines; run check first. It writes no collector
configuration and no severity_id.
spec emits a v2 rulebase from a field-extraction JSON spec
(it does not try the rule on lines: run check on it).
propose mines templates from samples (lines of one event share a rule,
what varies becomes typed fields) and names fields after ECS only with
evidence, others labels.varN; --method signature clusters by type signature.
explain tells, for each line, the rule it matches or why none does.
normalize runs a proven rulebase over a stream of log lines and writes one
JSON object per line, in input order.
detect normalizes log lines as normalize does and matches them against
compiled Sigma rules (and correlations) in the same process.
A value option takes the next argument; a long one may also be written
--name=VALUE. An unknown option, a value option with nothing after it, or a
second file is a usage error (exit 3). No output may be one of the inputs.

check options:
  -r, --rulebase FILE   v2 rulebase to load (required)
  -s, --samples FILE    one log line per line; '-' reads stdin (required
                        unless --expect gives the samples)
  -f, --format FMT      markdown (default) or json
  -o, --out FILE        write the report here instead of stdout
      --max N           stop after N samples
      --embed-inputs    include the raw sample lines in the JSON report
      --summary-only    the counts only: no samples, values or load-error details
      --redact-values   field paths and types, never sample lines or values
      --allow-regex     accepted for old scripts; no effect on version-2 rulebases
      --strict-unparsed exit 4 when any sample matches no rule (a run in
                        which no sample matches exits 4 anyway)
      --strict-ecs      ECS extended fields are errors; exit 6 if ECS fails
      --rule-coverage   add per-rule coverage to the report, dead rules first
      --sarif FILE      also write the findings as a SARIF 2.1.0 log
  -j, --jobs N          threads for the comparison (default: the number of
                        cores); the report is the same for every N
      --expect FILE     expected walker results per sample, JSON Lines as
                        extract --keep-line writes them (bless with
                        extract -r R -s S --keep-line -o FILE); without
                        --samples the samples are FILE's lines; a sample
                        that differs from (or has no) expectation exits 2
      --update-expect   rewrite the --expect FILE with the current results
                        (refused when the rulebase has load errors)
  -h, --help            this text
  Load errors (records the loaders left out) are printed before the run
  and exit 3; the report is still written, load errors first. A name
  written twice in one result is reported as duplicate-field-name. The
  progress line is drawn on a terminal only; elsewhere a line at most
  every 10 seconds.

triad options:
  -r, --rulebase FILE   v2 rulebase (required)
  -o, --out DIR         directory for parser.rulebase and meta.yaml (required)
      --source-id ID    techno-product (linux-sshd); required unless rule= has that shape
      --label TEXT      meta.yaml title (default: source-id)
      --facility NAME   syslog facility (default: infer from event.category / source_id)
      --input-path PATH imfile path, or udp/tcp port when --input-type is imudp/imtcp
      --input-type TYPE imfile (default), imudp, or imtcp
      --allow-non-ecs   write stubs even when the ECS lint fails (survey only)

spec options:
      --spec FILE       JSON spec (required; '-' reads stdin)
  -o, --out FILE        write the rulebase here instead of stdout

propose options:
  -s, --samples FILE    one log line per line (required; '-' reads stdin);
                        every line (signature method: the first 256)
      --method NAME     miner (default) or signature
      --max-lines N     read at most N lines
      --aliases FILE    optional overlay JSON (baked global map is default);
                        one that is not a JSON object is refused
      --parser NAME     by_parser key for key=value alias lookup
  -o, --out FILE        write the JSON proposal here instead of stdout

extract options:
  -r, --rulebase FILE   v2 rulebase (required)
  -s, --samples FILE    samples (required; '-' reads stdin)
      --keep-line       include the raw sample (train only, local)
  -o, --out FILE        JSONL instead of stdout
  A rulebase with load errors, or samples holding a zero byte, exit 3
  with no output line.

explain options:
  -r, --rulebase FILE   v2 rulebase (required); one with load errors is refused
  -s, --samples FILE    lines to explain ('-': stdin; the default when no
                        --line is given); CR before LF is dropped
      --line TEXT       a line to explain; may be repeated (before the samples)
  -f, --format FMT      text (default) or json (JSON Lines, one object a line)
  -o, --out FILE        write here instead of stdout
  A matching line: its rule (file:line), tags, every field with type and
  byte span, and the engine that serves it. Otherwise the nearest rules (the
  furthest any attempt got, up to 5, rulebase order): where each stopped and
  what it expected there (a literal, a field with its type and options, or
  the end of the line), through user-defined types by their record lines.

normalize options:
  -r, --rulebase FILE   v2 rulebase (required)
  -s, --samples FILE    log lines to normalize (default '-': stdin), read as
                        a stream; CR before LF is dropped, empty lines skipped
  -o, --out FILE        JSONL instead of stdout (appears only when complete)
      --engine E        auto (default): VaderAD where it serves the line, the
                        walker otherwise; vaderad or legacy: that engine only
  -j, --jobs N          threads (default: the number of cores); the output
                        is the same for every N
      --keep-line       write {"fields":RESULT,"line":"LINE"} per line
      --source-id ID    techno-product of the lines (linux-sshd): each object
                        gets "techno" and "product", which sigma routes on
      --raw-values      write values as the rulebase extracted them
      --year Y          year of dates that carry none (default: the year
                        that puts them nearest to now)
      --timezone Z      zone of dates that carry none: UTC (default), an
                        offset such as +01:00 or a zone name (Europe/Paris)
      --max-line BYTES  longer lines are reported unparsed with their first
                        BYTES bytes and a warning (default 1048576)
      --from URL        pull the lines from a JetStream durable pull consumer,
                        nats://HOST:PORT/STREAM/CONSUMER (created when the
                        stream has none of that name), one message a line,
                        until SIGTERM or SIGINT; instead of --samples
      --to URL          publish each result as one message to
                        nats://HOST:PORT/SUBJECT; instead of -o
      --max-inflight N  messages taken and not yet acknowledged (default
                        4096, at most 1000000)
  Every line has one shape whichever engine served it: dotted names nested,
  the rule tags as root "tags". Values are written in their field's ECS
  type: dates as ISO 8601 UTC, long/integer/float/double as numbers, boolean
  as true/false; a value that does not convert stays as extracted and one
  warning per field counts them. Unmatched lines give the unparsed result;
  a zero byte is a byte of its line (written \u0000). A name a result binds
  twice is written once, with the value of its last binding (the one
  lookups by name see), and a warning names the rule once. Exit 0 when
  every line was written, 3 on a load error, input or output failure (a
  closed pipe ends it quietly), 5 when the rulebase is not version=2.
  Extra jobs share the loaded rulebase.
  With --from a message is acknowledged only once its results are out:
  stored by the server (--to) or flushed to -o FILE, which a worker appends
  to. A result of a message carries the header Nats-Msg-Id
  STREAM/CONSUMER/SEQ (SEQ its stream sequence; /K added for its K-th
  further result), so a redelivered message's results are stored once by a
  stream with duplicate detection. SIGTERM finishes and acknowledges what
  is in flight, then exit 0; a server that goes away is reconnected to for
  a minute, then exit 3 naming the URL.

detect options:
  -r, --rulebase FILE   v2 rulebase (required)
      --sigmac FILE     compiled Sigma rules, as sigma compile writes them
                        (required)
      --corr FILE       correlation rules (FILE.sigmac.corr.json of that
                        compile): their fires are written too
  -s, --samples FILE    log lines (default '-': stdin), read as a stream as
                        normalize reads them
      --source-id ID    techno-product of the lines (linux-sshd), as for
                        normalize: sigma routes on it
  -j, --jobs N          threads (default: the number of cores); the output
                        is the same for every N
  -o, --out FILE        JSONL instead of stdout (appears only when complete)
      --with-event      each hit and fire carries its normalized event as
                        "fields"
      --from URL, --to URL, --max-inflight N
                        a stream's consumer as input, a subject as output,
                        as for normalize
      --partition K/N   only the events whose correlation group key hashes
                        to K (needs --corr)
  One JSON line per hit ({"line":N,"rule_id":..,"title":..,"level":..,
  "verdict":..}) and per fire ({"line":N,"corr_id":..,"title":..,"level":..,
  "group":..,"count":..,"threshold":..}), in input order, flushed whenever
  the input pauses; N counts every input line from 1. The same hits as
  normalize | sigma match --jsonl, the same fires as normalize | sigma
  correlate --jsonl. The last line is {"kpi":...}: lines, events, unparsed
  (lines no rule matched; they are matched as their unparsed result and
  a warning counts them), hits, fires. Exit 0 when every line was read
  and processed, 3 on a load, input or output failure, 5 when the
  rulebase is not version=2.
  A line from a stream is known by its stream sequence (N); the kpi line
  and the fires still waiting at the end are published without an id.
  --partition K/N: the group key is the values of the correlations'
  group-by fields, each followed by the byte 0x1f; its hash is FNV-1a 64
  modulo N. N workers, K from 0 to N-1, find together the hits and fires
  of one; the others count in the kpi as "other_partitions".

translate options:
  -r, --rulebase FILE   v2 rulebase with vendor field names (required)
      --aliases FILE    optional overlay JSON (baked global map is default)
      --parser NAME     by_parser key, or auto from the rulebase filename
  -o, --out FILE        rewritten rulebase instead of stdout

ecs options:
  -r, --rulebase FILE   v2 rulebase (required; '-' reads stdin)
  Lint only. No samples. Exit 6 if the verdict is fail.

sigma compile options:
  -o, --out FILE        database path (default rules.sigmac); with a
                        correlation document also FILE.corr.json, which
                        names that database (a compile without one
                        removes an old FILE.corr.json)
      --pipeline NAME|FILE
                        processing pipeline mapping Sigma's field names to
                        ECS (repeatable; run by priority, then as given):
                        built in ecs_windows, ecs_unix, ecs_auditd,
                        ecs_proxy, ecs_dns, ecs_zeek, ecs_firewall, or a
                        pipeline file (a path ending in .yml)
      --allow-unmapped  keep a field no pipeline mapped that is no ECS
                        name, with a warning, instead of refusing the rule
      --full            run the outside converter named by VELDRA_PYTHON
  Rule files are YAML; anchors, aliases, duplicate keys and tags outside
  the core schema are refused. Field names are read as written (Sigma's
  own, or ECS under taxonomy: ecs) unless --pipeline maps them. A
  pipeline file: name, priority, transformations, each with type
  field_name_mapping (FIELD: ecs.name), map_string (VALUE: VALUE) or
  value_placeholders (NAME: VALUE or [VALUES], for %NAME% under the
  expand modifier), its mapping, rule_conditions of type logsource
  (category, product, service; all must hold) and, for map_string,
  field_name_conditions of type include_fields (fields: [...]).
  Limits of one compilation (each an error naming the document, line and
  key): 8192 documents and rules, 256 selections per rule, 16384 values
  per selection (list items count) and 4096 keys, 8 correlation rules
  and group-by fields, keys, values and logsource names of 255
  characters, encoded values of 1023, conditions of 4095, 262144
  predicates, 65536 selections, 65535 field names, 16 MiB of strings;
  event_count and value_count thresholds from 1 to what correlate holds
  per group (256 events, 1024 distinct values).

sigma lint options:
      --source-id ID    techno-product the rules are meant for (linux-sshd)
      --pipeline, --allow-unmapped
                        as for compile: the rules are linted as mapped

sigma match and correlate options:
      --techno T        techno field for events that have none
      --product P       product field for events that have none
      --explain         match: name the selections and predicates of each hit
      --jsonl           one JSON line per hit (match) or fire (correlate) as the
                        events arrive, flushed whenever the input pauses; the
                        statistics last as one {"kpi":...} line
      --with-event      --jsonl: each line carries its event as "fields"
  -j, --jobs N          match: with --jsonl, threads reading and evaluating
                        events (default: the cores it may run on); the output
                        is the same for any N
      --from URL        match: with --jsonl, the events from a stream's
                        consumer instead of --events, as for normalize;
                        event numbers count this process's events
      --to URL          match: with --jsonl, each hit to a subject
      --max-inflight N  match: as for normalize
  Events: a JSON array or JSON Lines (a byte order mark before them is
  skipped), read one event at a time: no limit on events, 4096 object
  members per event; lines of normalize --keep-line are read as their
  "fields". A rule is skipped for an event only when the event declares a
  source ("techno", "product", as normalize --source-id writes them) or an
  event.category that contradicts the rule's logsource; the statistics count
  the rules skipped. Event time: @timestamp or _ts, ISO 8601, RFC 3164 (the
  year nearest to now) or epoch seconds or milliseconds; correlate counts an
  event without one in no timespan, reports it as events_without_time and
  warns once. correlate refuses a correlation file written for another
  database, or one whose rules the compiler would refuse. Without --jsonl the
  answer is one JSON object; exit 3 when it says "ok":false, with the reason
  also on standard error (a bad event names its line).

exit status (veldra help exit-codes):
  0  clean: the work was done; for check, VaderAD executed every matched
     sample and agreed with the walker
  1  coverage gap: VaderAD declined samples, or did not compile the rulebase;
     the walker still serves them
  2  divergence: both engines matched a sample but extracted different data,
     or a sample differs from its --expect expectation
  3  usage, input, load or output failure, or load errors in the rulebase
  4  no sample matched any rule, or samples matched no rule under
     --strict-unparsed
  5  not a version-2 rulebase: it needs migration
  6  the ECS lint failed (triad and ecs by default; check only with
     --strict-ecs)
)USAGE";

// The text bypasses the stream's buffer and goes straight to the stream's descriptor, so it lands
// in the descriptor's output at once, whatever buffering mode the stream has. Nothing is returned:
// a write that fails for a reason other than a signal ends the function with part or none of the
// text out, and the caller is not told. The stream is only used for its buffer and its descriptor,
// so the same call serves stdout or any other open FILE.
void print_usage(FILE *stream) {
  // Flush what the stream holds first, then hand the text to the kernel in
  // one write; the loop only continues after a short write or a signal.
  fflush(stream);
  // p always points at the first byte of the text not yet accepted by write. It starts at the 'u'
  // of "usage:" and moves forward by each successful count.
  const char *p = usage_text;
  // sizeof on the array, not strlen, gives the length at compile time, including the terminating
  // zero byte; subtracting one keeps that zero byte out of the output. left and p together always
  // describe exactly the part still to send.
  size_t left = sizeof usage_text - 1;
  // The loop ends exactly when every byte has been accepted. A text that has all been written
  // leaves left at zero, so no further write call is made, not even one with a count of zero.
  while (left > 0) {
    // write may accept fewer bytes than asked, for example on a pipe whose reader has not drained
    // it, or when a signal arrives after part of the data went out. fileno gives the descriptor
    // under the stream, 1 for stdout.
    ssize_t n = write(fileno(stream), p, left);
    if (n < 0) {
      // An interrupted call that wrote nothing is retried over the same range: p and left have not
      // moved, so no byte is skipped or sent twice.
      if (errno == EINTR) continue;
      // Any other error gives up on the rest of the text at once, with no message. Bytes already
      // written stay written, so a reader may see the help cut off at the point where writing
      // stopped.
      return;
    }
    // Example of a short write: with 5000 bytes left and n = 4096, p moves forward 4096 bytes and
    // left drops to 904. The next pass then asks write for only those remaining bytes.
    p += n;
    // n is at least zero here and never more than left, because write reports at most the count it
    // was asked for. The cast is therefore exact and left cannot wrap below zero.
    left -= static_cast<size_t>(n);
  }
}
