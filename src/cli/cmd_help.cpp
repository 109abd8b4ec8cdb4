// `veldra help TOPIC`: reference pages printed from the tables the code uses,
// so they cannot drift from it. docs/guide/field-types.md is the output of
// `veldra help types`; a test holds the two equal.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "cli/exit_code.h"
#include "core/veldra.h"
#include "normalizer/parser.h"

namespace {

// Builds the types page into o: an introduction, one summary row per entry of parser_lookup_table,
// then one section per entry with its options and example. The table is walked twice, so the
// summary and the sections list the same types in the same order.
void field_types(std::string &o) {
  o += "# Field types\n\n"
       "<!-- The output of `veldra help types`, from the parser table in\n"
       "     src/normalizer/parser_table.cpp; a test keeps the two equal. -->\n\n"
       "A field in a rule's sample is written `%name:type%`, with options as\n"
       "`%name:type{\"option\":value,...}%`; the types that take one text\n"
       "(`char-to`, `char-sep`, `string-to`, `name-value-list`, `json`) also take\n"
       "it after a second colon, `%name:type:text%`, which is the same as\n"
       "`{\"extradata\":\"text\"}`. The name `-` matches without keeping the\n"
       "value; the name `.` puts the members of an object-valued type (such as\n"
       "`json` or `name-value-list`) at the top level of the result.\n"
       "`%name:@tname%` uses a user-defined type (see the language page).\n\n"
       "Where several fields can start at the same place in a rule, the one\n"
       "with the lower priority is tried first: every type has a built-in\n"
       "priority (the column below), and a field may set its own with\n"
       "`\"priority\":N` (default 30000), which counts before the built-in one.\n\n"
       "Each example below is a rule record, a line it matches, and the result\n"
       "`veldra normalize --raw-values` writes for it; the tests run every one.\n\n"
       "| Type | Priority | Matches |\n|---|---|---|\n";
  for (const ln_parser_info &p : parser_lookup_table)
    o += std::string("| `") + p.name + "` | " + std::to_string(p.prio) + " | " + p.doc.matches +
         " |\n";
  for (const ln_parser_info &p : parser_lookup_table) {
    o += std::string("\n## ") + p.name + "\n\n" + "Matches " + p.doc.matches + ". Priority " +
         std::to_string(p.prio) + ".\n\n";
    // A parser's option list ends with an entry whose name is null. When the first entry is
    // already that terminator, the page says "No options." instead of printing an empty table.
    if (p.doc.options[0].name == nullptr) {
      o += "No options.\n\n";
    } else {
      o += "| Option | Default | Meaning |\n|---|---|---|\n";
      for (const ln_parser_option *op = p.doc.options; op->name != nullptr; ++op)
        o += std::string("| `") + op->name + "` | " + op->default_value + " | " + op->meaning +
             " |\n";
      o += "\n";
    }
    // Each example is a rule record in a fenced block, prefixed with "rule=:", followed by the
    // line it matches and the result it gives.
    o += std::string("```\nrule=:") + p.doc.example_rule + "\n```\n\nmatches `" +
         p.doc.example_line + "` and gives `" + p.doc.example_result + "`.\n";
  }
}

// What each status of `check` leads to and what to do about it; the names and
// meanings are the report's own. docs/guide/glossary.md holds this table.
struct status_doc {
  const char *exit_status;
  const char *todo;
};
// Indexed by status number, with one entry per status up to VDR_STATUS__COUNT. The order must
// follow the numbering that vdr_status_name and vdr_status_meaning use, because statuses pairs
// them by index.
const status_doc kStatusDocs[VDR_STATUS__COUNT] = {
    {"0", "nothing"},
    {"0", "nothing: the walker keeps dotted names flat (`\"a.b\"`, `event.tags`) and VaderAD "
          "nests them (root `tags`); `normalize` writes one shape"},
    {"0; 4 when no sample matched, or under `--strict-unparsed`",
     "add or fix a rule; `veldra explain` names the nearest rule and where it stopped"},
    {"1", "nothing required: the walker serves the line; matching.md lists the causes"},
    {"2", "a defect of VaderAD: report it with the line and the rule"},
    {"2", "a defect: report it with the line and the rule"},
    {"0 (reported, not gated)",
     "rename one of the fields: a consumer of the result keeps only one of the two values"},
};

// Each row joins the name and meaning that the library gives for status s with the exit status and
// advice kept here, for s from 0 to VDR_STATUS__COUNT - 1.
void statuses(std::string &o) {
  o += "| Status | Meaning | Exit status | What to do |\n|---|---|---|---|\n";
  for (int s = 0; s < VDR_STATUS__COUNT; ++s)
    o += std::string("| `") + vdr_status_name(s) + "` | " + vdr_status_meaning(s) + " | " +
         kStatusDocs[s].exit_status + " | " + kStatusDocs[s].todo + " |\n";
}

// Writes one row per entry of kExitStatuses, in the order of that table.
void exit_codes(std::string &o) {
  o += "| Status | Meaning |\n|---|---|\n";
  for (const exit_status_doc &e : kExitStatuses)
    o += "| " + std::to_string(e.code) + " | " + e.meaning + " |\n";
}

// The marks of `sigma lint`: kind, token, what the mark says and what to do.
struct lint_mark_doc {
  const char *kind, *token, *meaning, *todo;
};
// Rows print in array order. A kind can appear in several rows, and the same token can appear
// under different kinds.
const lint_mark_doc kLintMarks[] = {
    {"ecs-warn", "`taxonomy`",
     "the rule is not `taxonomy: ecs` and no `--pipeline` maps it: its fields are read as "
     "written (Sigma's names, not ECS)",
     "give the pipeline that maps its fields (`--pipeline`), or make sure the events carry "
     "those names"},
    {"ecs-warn", "`hark_verdict`",
     "no `hark_verdict`: the compiler makes the rule an alert (tier STRONG)",
     "add `hark_verdict: benign` to informational rules, or `alert`/`escalate`"},
    {"tier-strong", "`hark-tier`",
     "an alert without the `# hark-tier: STRONG` comment: a rule that alerts on its own must "
     "be named STRONG on purpose (the \"packing gate\")",
     "make it `escalate`, give it the comment and a written reason, or make it a correlation "
     "over a benign (informational) base rule"},
    {"ecs-warn", "`logsource`",
     "the rule's logsource product/service does not match `--source-id`; the matcher routes "
     "on techno/product",
     "fix the logsource or the source id"},
    {"ecs-warn", "`document N`",
     "a field none of the pipelines given maps and that is not an ECS name, kept as written "
     "(`--allow-unmapped`)",
     "map the field in a pipeline, or write its ECS name"},
    {"rule-error", "`document N`", "the compiler would refuse the rule; the message says why",
     "fix the rule as the message says"},
    {"yaml-error", "`document N` or `input`",
     "the YAML cannot be read; the message gives the line", "fix the YAML"},
};

// Writes each mark as a row with its kind in code style; the token column is written as stored,
// since the tokens already carry their own code marks.
void lint_marks(std::string &o) {
  o += "| Kind | Token | Meaning | What to do |\n|---|---|---|---|\n";
  for (const lint_mark_doc &m : kLintMarks)
    o += std::string("| `") + m.kind + "` | " + m.token + " | " + m.meaning + " | " + m.todo +
         " |\n";
}

// A help topic: the name typed after help, the one-line description shown in the topic list, and
// the function that writes the topic's page into a string.
struct topic {
  const char *name;
  const char *what;
  void (*print)(std::string &);
};

const topic kTopics[] = {
    {"types", "every field type with its options, defaults and an example", field_types},
    {"statuses", "the status check gives each sample, its exit status and what to do",
     statuses},
    {"exit-codes", "what each exit status means", exit_codes},
    {"lint-marks", "the marks of sigma lint and what to do about each", lint_marks},
};

} // namespace

// When exactly one argument after help names a topic, its page goes to standard output, and the
// command returns 0 only if the flush succeeds. A bare help prints the topic list to standard
// output and returns 0. An unknown topic, or more than one argument, prints a message naming the
// first argument and the list to standard error and returns 3.
int cmd_help(int argc, char **argv) {
  if (argc == 3) {
    for (const topic &t : kTopics)
      if (strcmp(argv[2], t.name) == 0) {
        // The whole page is built in memory before any of it is written.
        std::string o;
        t.print(o);
        fwrite(o.data(), 1, o.size(), stdout);
        return fflush(stdout) == 0 ? 0 : 3;
      }
  }
  FILE *to = argc == 2 ? stdout : stderr;
  if (argc > 2) fprintf(stderr, "veldra help: unknown topic '%s'\n", argv[2]);
  fprintf(to, "usage: veldra help TOPIC\ntopics:\n");
  // Topic names are padded to 12 columns so the descriptions line up.
  for (const topic &t : kTopics) fprintf(to, "  %-12s %s\n", t.name, t.what);
  fprintf(to, "veldra --help lists the commands and their options.\n");
  return argc == 2 ? 0 : 3;
}
