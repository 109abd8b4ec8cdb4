// `veldra help TOPIC`: reference pages printed from the tables the code uses,
// so they cannot drift from it. docs/guide/field-types.md is the output of
// `veldra help types`; a test holds the two equal.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "normalizer/parser.h"

namespace {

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
    if (p.doc.options[0].name == nullptr) {
      o += "No options.\n\n";
    } else {
      o += "| Option | Default | Meaning |\n|---|---|---|\n";
      for (const ln_parser_option *op = p.doc.options; op->name != nullptr; ++op)
        o += std::string("| `") + op->name + "` | " + op->default_value + " | " + op->meaning +
             " |\n";
      o += "\n";
    }
    o += std::string("```\nrule=:") + p.doc.example_rule + "\n```\n\nmatches `" +
         p.doc.example_line + "` and gives `" + p.doc.example_result + "`.\n";
  }
}

struct topic {
  const char *name;
  const char *what;
  void (*print)(std::string &);
};

const topic kTopics[] = {
    {"types", "every field type with its options, defaults and an example", field_types},
};

} // namespace

int cmd_help(int argc, char **argv) {
  if (argc == 3) {
    for (const topic &t : kTopics)
      if (strcmp(argv[2], t.name) == 0) {
        std::string o;
        t.print(o);
        fwrite(o.data(), 1, o.size(), stdout);
        return fflush(stdout) == 0 ? 0 : 3;
      }
  }
  FILE *to = argc == 2 ? stdout : stderr;
  if (argc > 2) fprintf(stderr, "veldra help: unknown topic '%s'\n", argv[2]);
  fprintf(to, "usage: veldra help TOPIC\ntopics:\n");
  for (const topic &t : kTopics) fprintf(to, "  %-12s %s\n", t.name, t.what);
  fprintf(to, "veldra --help lists the commands and their options.\n");
  return argc == 2 ? 0 : 3;
}
