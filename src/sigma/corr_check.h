// The one check of a correlation artifact against what runs it: the rules
// it names must be rules of the database, and the correlation engine, with
// the caps `sigma correlate` gives it, must take every correlation. The
// compiler runs it on what it writes; the front end on what it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sigma/corr_format.h"
#include "sigma/sigma_format.h"

// Why `sigma correlate` cannot run the rules of an artifact (read strictly)
// over the database (null: rule ids are not checked): the first problem,
// naming the correlation ("correlation 2 (\"id\"): ..."), and its position
// in *at when given; empty when none.
std::string sg_corr_rules_problem(const corr_artifact_view &view, const sigma_db_t *db,
                                  size_t *at = nullptr);

// Caps of the correlation engine that sg_correlate_json runs.
constexpr uint32_t SG_CORR_MAX_GROUPS = 512;
constexpr uint32_t SG_CORR_MAX_DISTINCT = 1024;
constexpr uint32_t SG_CORR_MAX_EVENTS = 256;

