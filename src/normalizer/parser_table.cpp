// The 32 field-parser types by id: name, built-in priority (lower runs
// first), constructor, matching function, destructor, and the reference a
// user reads (`veldra help types`, docs/guide/field-types.md): what the type
// matches, its options with their defaults, and an example a test runs.
#include "normalizer/parser.h"

// Pastes one stem into the three function names an entry needs, in slot order: FULL(JSON) gives
// ln_constructJSON, ln_v2_parseJSON and ln_destructJSON.
#define FULL(stem) ln_construct##stem, ln_v2_parse##stem, ln_destruct##stem
// For types that keep no per-field data: the constructor and destructor slots stay null, and only
// the matching function is named.
#define ONLY(stem) nullptr, ln_v2_parse##stem, nullptr

namespace {

// Each option list here ends with an all-null entry. kNone holds only that entry and is shared by
// every type that takes no options.
const ln_parser_option kNone[] = {{nullptr, nullptr, nullptr}};

// Each option is a triple: its name, its default as a user reads it, and its effect. The number
// and hexnumber entries share this list.
const ln_parser_option kNumberOpts[] = {
    {"maxval", "0 (no limit)", "a larger value does not match"},
    {"format", "string", "\"number\" writes the value as a JSON number"},
    {nullptr, nullptr, nullptr}};
// Like kNumberOpts but without maxval.
const ln_parser_option kFloatOpts[] = {
    {"format", "string", "\"number\" writes the value as a JSON number"},
    {nullptr, nullptr, nullptr}};
// Shared by date-rfc3164 and date-rfc5424, whose entries below show the plain string output and
// the millisecond output.
const ln_parser_option kSyslogDateOpts[] = {
    {"format", "string",
     "\"timestamp-unix\" writes seconds since 1970, \"timestamp-unix-ms\" milliseconds"},
    {nullptr, nullptr, nullptr}};
const ln_parser_option kLiteralOpts[] = {
    {"text", "(required)", "the exact text to match"}, {nullptr, nullptr, nullptr}};
// Both required keys hold field descriptions as JSON lists. The repeat example below reads "1,2,3"
// as three elements separated by the literal "," of "while".
const ln_parser_option kRepeatOpts[] = {
    {"parser", "(required)", "the fields of one element, as a JSON list of field descriptions"},
    {"while", "(required)", "the fields that must follow an element for another to be read"},
    {"option.permitMismatchInParser", "false",
     "true keeps the elements read so far when an element fails"},
    {"option.failOnDuplicate", "false", "accepted for compatibility; has no effect"},
    {nullptr, nullptr, nullptr}};
const ln_parser_option kOpQuotedOpts[] = {
    {"escape", "false", "true lets \\\" stand for a quote inside the quotes"},
    {nullptr, nullptr, nullptr}};
// ln_constructJSON accepts only the string "skipempty" here, compared without regard to case. Any
// other extradata value, a number included, is reported and fails the construction with
// LN_RC_BAD_CONFIG.
const ln_parser_option kJsonOpts[] = {
    {"extradata", "(none)", "\"skipempty\" drops members whose value is an empty string"},
    {nullptr, nullptr, nullptr}};
// ln_constructNameValue takes "extradata" and "separator" as the same setting, so whichever the
// iteration meets last wins. With no assignator, a name is limited to letters, digits, '-', '.'
// and '_', and must be followed by '='. In the example below, the separator ';' and the assignator
// ':' split "a:1;b:two" into a=1 and b=two. ignore_whitespaces must be a JSON boolean, not a
// string.
const ln_parser_option kNameValueOpts[] = {
    {"separator", "whitespace", "the one character between pairs (also as extradata)"},
    {"assignator", "=", "the one character between a name and its value"},
    {"ignore_whitespaces", "false", "true allows spaces around the assignator"},
    {nullptr, nullptr, nullptr}};
const ln_parser_option kLeaOpts[] = {
    {"terminator", "(none)", "one character that ends the payload"},
    {nullptr, nullptr, nullptr}};
// string-to ends at the whole extradata text, so "--" in the example below needs both dashes.
const ln_parser_option kStringToOpts[] = {
    {"extradata", "(required)", "the text that ends the field (not consumed)"},
    {nullptr, nullptr, nullptr}};
// char-to ends at any one of the listed characters. char-sep reuses this list but may also run to
// the end or be empty.
const ln_parser_option kCharToOpts[] = {
    {"extradata", "(required)", "the characters that end the field (not consumed)"},
    {nullptr, nullptr, nullptr}};
// The dotted names are the keys as written in a rule. The default column is text for a reader;
// "every character but space" is not a value.
const ln_parser_option kStringOpts[] = {
    {"quoting.mode", "auto", "\"none\": never quoted; \"required\": must be quoted"},
    {"quoting.escape.mode", "both",
     "inside quotes: \"none\", \"backslash\" (\\\"), \"double\" (\"\") or \"both\""},
    {"quoting.char.begin", "\"", "the opening quote character"},
    {"quoting.char.end", "\"", "the closing quote character"},
    {"matching.mode", "strict", "\"lazy\" ends the field at the first character not permitted"},
    {"matching.permitted", "every character but space",
     "a list of {\"chars\":\"...\"} or {\"class\":\"digit|hexdigit|alpha|alnum\"}"},
    {"option.dashIsEmpty", "false", "true writes a lone \"-\" as an empty string"},
    {nullptr, nullptr, nullptr}};

} // namespace

// Indexed by type id in this order, so the position of an entry is its id and LN_NPARSER_TYPES
// must equal the entry count. Each entry holds the name, the priority, the three function slots
// and the help block: description, options, example rule, example input and expected JSON. In the
// cef example, only the key=value extensions go under "Extensions", while the six header fields
// after "CEF:0" become top-level members.
const struct ln_parser_info parser_lookup_table[LN_NPARSER_TYPES] = {
    {"literal", 4, FULL(Literal),
     {"exactly the given text; plain text in a rule is a literal too", kLiteralOpts,
      R"(id=%-:literal{"text":"42"}%)", "id=42", "{}"}},
    {"repeat", 4, FULL(Repeat),
     {"one element or more, each followed by the \"while\" fields except the last; a list",
      kRepeatOpts,
      R"(%ports:repeat{"parser":[{"name":"n","type":"number"}],"while":[{"type":"literal","text":","}]}%)",
      "1,2,3", R"({"ports":[{"n":"1"},{"n":"2"},{"n":"3"}]})"}},
    {"date-rfc3164", 8, FULL(RFC3164Date),
     {"a BSD-syslog date: month name, day, hh:mm:ss", kSyslogDateOpts,
      "%date:date-rfc3164%", "Oct 11 22:14:15", R"({"date":"Oct 11 22:14:15"})"}},
    {"date-rfc5424", 8, FULL(RFC5424Date),
     {"an RFC 5424 timestamp: date, 'T', time, fraction, zone", kSyslogDateOpts,
      R"(%date:date-rfc5424{"format":"timestamp-unix-ms"}%)", "2003-10-11T22:14:15.003Z",
      R"({"date":1065910455003})"}},
    {"number", 16, FULL(Number),
     {"decimal digits", kNumberOpts, R"(%port:number{"format":"number"}%)", "443",
      R"({"port":443})"}},
    {"float", 16, FULL(Float),
     {"an optional '-', digits, an optional '.' and digits", kFloatOpts, "%load:float%", "-0.75",
      R"({"load":"-0.75"})"}},
    {"hexnumber", 16, FULL(HexNumber),
     {"'0x' and hex digits, which must be followed by whitespace", kNumberOpts,
      R"(%flags:hexnumber{"format":"number"}% end)", "0xff end", R"({"flags":255})"}},
    {"kernel-timestamp", 16, ONLY(KernelTimestamp),
     {"a kernel time stamp: '[', seconds, '.', 6 digits, ']'", kNone, "%t:kernel-timestamp%",
      "[12345.123456]", R"({"t":"[12345.123456]"})"}},
    {"whitespace", 4, ONLY(Whitespace),
     {"one or more spaces or tabs", kNone, "a%-:whitespace%b", "a   b", "{}"}},
    {"ipv4", 4, ONLY(IPv4),
     {"a dotted IPv4 address", kNone, "%ip:ipv4%", "10.0.0.1", R"({"ip":"10.0.0.1"})"}},
    {"ipv6", 4, ONLY(IPv6),
     {"an IPv6 address, '::' and an IPv4 tail allowed", kNone, "%ip:ipv6%", "fe80::1",
      R"({"ip":"fe80::1"})"}},
    {"word", 32, ONLY(Word),
     {"characters up to the next space or the end", kNone, "%user:word% x", "root x",
      R"({"user":"root"})"}},
    {"alpha", 32, ONLY(Alpha),
     {"letters only", kNone, "%w:alpha%42", "abc42", R"({"w":"abc"})"}},
    {"rest", 255, ONLY(Rest),
     {"everything to the end of the line, also nothing; tried last", kNone, "msg=%msg:rest%",
      "msg=all of it", R"({"msg":"all of it"})"}},
    {"op-quoted-string", 64, FULL(OpQuotedString),
     {"a quoted text without its quotes, or a word when unquoted", kOpQuotedOpts,
      "%a:op-quoted-string% %b:op-quoted-string%", R"("a b" plain)",
      R"({"a":"a b","b":"plain"})"}},
    {"quoted-string", 64, ONLY(QuotedString),
     {"a text in double quotes (no escapes), without its quotes", kNone, "%q:quoted-string%",
      R"("a b")", R"({"q":"a b"})"}},
    {"date-iso", 8, ONLY(ISODate),
     {"YYYY-MM-DD", kNone, "%d:date-iso%", "2026-12-13", R"({"d":"2026-12-13"})"}},
    {"time-24hr", 8, ONLY(Time24hr),
     {"HH:MM:SS from 00:00:00 to 23:59:59", kNone, "%t:time-24hr%", "13:45:00",
      R"({"t":"13:45:00"})"}},
    {"time-12hr", 8, ONLY(Time12hr),
     {"HH:MM:SS with hours up to 12", kNone, "%t:time-12hr%", "01:45:00",
      R"({"t":"01:45:00"})"}},
    {"duration", 16, ONLY(Duration),
     {"H:MM:SS (hours of one or two digits)", kNone, "%d:duration%", "0:05:12",
      R"({"d":"0:05:12"})"}},
    {"cisco-interface-spec", 4, ONLY(CiscoInterfaceSpec),
     {"[interface:]ip/port[ (ip2/port2)][(user)]; an object", kNone,
      "%c:cisco-interface-spec%", "outside:10.0.0.1/443(alice)",
      R"({"c":{"interface":"outside","ip":"10.0.0.1","port":"443","user":"alice"}})"}},
    {"json", 4, FULL(JSON),
     {"a JSON object or array; its value as read", kJsonOpts, "%j:json%", R"({"a":1,"b":"x"})",
      R"({"j":{"a":1,"b":"x"}})"}},
    {"cee-syslog", 4, ONLY(CEESyslog),
     {"'@cee:', optional spaces and a JSON object that ends the line", kNone, "%c:cee-syslog%",
      R"(@cee: {"a":1})", R"({"c":{"a":1}})"}},
    {"mac48", 16, ONLY(MAC48),
     {"six hex pairs joined by ':' or by '-'", kNone, "%mac:mac48%", "00:1a:2b:3c:4d:5e",
      R"({"mac":"00:1a:2b:3c:4d:5e"})"}},
    {"cef", 4, ONLY(CEF),
     {"a CEF:0 header of seven fields split by bars and its key=value extensions; an object", kNone,
      "%cef:cef%", "CEF:0|Acme|FW|1.0|100|Blocked|5|src=10.0.0.1 act=drop",
      R"({"cef":{"DeviceProduct":"FW","DeviceVendor":"Acme","DeviceVersion":"1.0","Extensions":{"act":"drop","src":"10.0.0.1"},"Name":"Blocked","Severity":"5","SignatureID":"100"}})"}},
    {"v2-iptables", 4, ONLY(v2IPTables),
     {"iptables NAME=value words to the end of the line; an object", kNone, "%fw:v2-iptables%",
      "IN=eth0 OUT= SRC=10.0.0.1 PROTO=TCP",
      R"({"fw":{"IN":"eth0","OUT":"","PROTO":"TCP","SRC":"10.0.0.1"}})"}},
    {"name-value-list", 8, FULL(NameValue),
     {"name=value pairs to the end of the line; an object", kNameValueOpts,
      R"(%kv:name-value-list{"separator":";","assignator":":"}%)", "a:1;b:two",
      R"({"kv":{"a":"1","b":"two"}})"}},
    {"checkpoint-lea", 4, FULL(CheckpointLEA),
     {"'name: value;' pairs; an object", kLeaOpts, "%lea:checkpoint-lea%",
      "action: accept; src: 10.0.0.1;", R"({"lea":{"action":"accept","src":"10.0.0.1"}})"}},
    {"string-to", 32, FULL(StringTo),
     {"one character or more up to the given text", kStringToOpts, "%s:string-to:--%--end",
      "abc--end", R"({"s":"abc"})"}},
    {"char-to", 32, FULL(CharTo),
     {"one character or more up to one of the given characters", kCharToOpts,
      "%user:char-to:,%,x", "alice,x", R"({"user":"alice"})"}},
    {"char-sep", 32, FULL(CharSeparated),
     {"characters up to one of the given characters or the end; may be empty", kCharToOpts,
      "%a:char-sep:,%,%b:char-sep:,%", "x,", R"({"a":"x","b":""})"}},
    {"string", 32, FULL(String),
     {"a word, or a quoted text without its quotes; highly configurable", kStringOpts,
      R"(%s:string{"quoting.char.begin":"[","quoting.char.end":"]"}%)", "[a b]",
      R"({"s":"a b"})"}},
};
