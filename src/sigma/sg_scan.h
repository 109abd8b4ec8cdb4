// A lean reader for the common shape of an event line: one JSON object of
// strings, canonical integers, booleans, nulls, nested objects and arrays,
// flattened straight into the event without building a JSON object.
//
// It reads only what it can read exactly as the general parser would: a
// line holding anything else (fractions and exponents, escapes of control
// characters or surrogates, bytes outside ASCII, a key repeated inside one
// object, deep nesting, more than SG_EVENT_MAX_MEMBERS object members, a
// top-level "fields" member that may make it a line kept by normalize, a
// syntax error) is declined, and the caller parses
// it the general way, which gives the answer or the error.
#pragma once

#include <cstddef>

#include "sigma/sg_event.h"

// Flattens the object in text (n bytes, nothing but blanks after it) into
// ev, which must be empty. True when read; false when declined (ev is then
// cleared again).
bool sg_scan_event_object(const char *text, size_t n, sg_event *ev);
