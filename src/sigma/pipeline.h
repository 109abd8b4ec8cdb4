// Sigma processing pipelines: field-name mappings and value changes, chosen
// by a rule's logsource, applied to a rule before it is compiled.
//
// A pipeline file is YAML:
//
//   name: NAME
//   priority: N                 # lower runs first (default 0)
//   transformations:
//     - id: ID                  # optional
//       type: field_name_mapping | map_string | value_placeholders
//       mapping: {FROM: TO, ...}    # value_placeholders: {NAME: VALUE or [VALUES]}
//       rule_conditions:        # optional; all must hold
//         - type: logsource
//           category: C         # any of category, product, service
//       field_name_conditions:  # optional; map_string only looks at these
//         - type: include_fields
//           fields: [F, ...]
//
// Every problem (not YAML, an unknown key or type, an empty or non-ECS-looking
// target, a mapping onto a name it maps again) is an error naming the file
// and line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct sg_logsource_cond {
  std::string category, product, service; // empty: not tested
  int line = 0;
};

struct sg_transformation {
  enum kind_t { FIELD_NAME_MAPPING, MAP_STRING, VALUE_PLACEHOLDERS } kind = FIELD_NAME_MAPPING;
  std::string id;
  int line = 0;
  struct pair {
    std::string from, to;
    int line = 0;
  };
  std::vector<pair> mapping;
  std::vector<sg_logsource_cond> rule_conditions;
  std::vector<std::string> include_fields; // empty: every field
};

struct sg_pipeline {
  std::string name;
  std::string file; // as named in messages
  int priority = 0;
  std::vector<sg_transformation> transformations;
};

// Reads a pipeline text. Empty on success, else the message ("FILE, line L:
// ...").
std::string sg_pipeline_parse(std::string_view text, const std::string &file, sg_pipeline &out);

// A built-in pipeline by name, or a pipeline file by path (a name with a '/'
// or ending in .yml or .yaml). Empty on success, else the message.
std::string sg_pipeline_load(const std::string &name_or_path, sg_pipeline &out);

// The names of the built-in pipelines, in order, separated by ", ".
std::string sg_pipeline_builtin_names();

// Puts pipelines in the order they run: by priority, then as given.
void sg_pipeline_order(std::vector<sg_pipeline> &pipelines);

// A field name that looks like an ECS name: one the ECS catalogue knows, or
// dotted lower-case root segments such as "winlog.event_data.Hashes".
bool sg_ecs_looking(std::string_view name);

// One field value of a rule as the pipelines see it.
struct sg_mapped_field {
  std::string field;       // field name (modifiers kept apart by the caller)
  std::string value;
  bool has_value = false;  // a non-null value that map_string may change
  std::string mapped_by;   // "FILE, line L" of the mapping that renamed it
};

struct sg_rule_logsource {
  std::string category, product, service;
};

// Applies the pipelines, in order, to the fields of one rule with this
// logsource. Empty on success, else the message (a field mapped twice).
std::string sg_pipeline_apply(const std::vector<sg_pipeline> &pipelines,
                              const sg_rule_logsource &ls, std::vector<sg_mapped_field> &fields);

// The values the pipelines give the placeholder NAME (written %NAME% in a
// value with the expand modifier) for a rule with this logsource: the last
// applicable definition wins. False when none defines it.
bool sg_pipeline_placeholder(const std::vector<sg_pipeline> &pipelines, const sg_rule_logsource &ls,
                             const std::string &name, std::vector<std::string> &values);
