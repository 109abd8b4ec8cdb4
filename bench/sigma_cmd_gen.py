#!/usr/bin/env python3
"""Writes a generated Sigma rule set (ECS field names, taxonomy ecs) and a
JSON Lines event stream for the command benchmark (sigma_cmd_bench.sh).

Rules are of the shape real rule sets have: one to three selections of
contains / startswith / endswith / equality predicates over ECS fields,
lists of alternatives, a filter selection under "and not" in a third of
them, some "or" conditions, a few regular expressions, CIDR and numeric
tests, and logsources shared by many rules (process creation, network,
file, registry, DNS, web, authentication; Windows and Linux). Events are
nested ECS objects of 15 to 35 fields; about one in fifty carries the
values of some rule's first selection.

    sigma_cmd_gen.py RULES EVENTS OUT_RULES.yml OUT_EVENTS.jsonl [SEED]
"""
import json
import random
import sys

FIELDS = {
    "process": ["process.command_line", "process.name", "process.executable", "process.parent.name",
                "process.parent.command_line", "process.parent.executable", "user.name", "process.pe.original_file_name"],
    "network": ["destination.ip", "destination.port", "source.ip", "process.name", "network.protocol",
                "destination.domain", "process.executable"],
    "file": ["file.path", "file.name", "file.extension", "process.name", "process.executable", "user.name"],
    "registry": ["registry.path", "registry.value", "registry.data.strings", "process.name", "process.executable"],
    "dns": ["dns.question.name", "process.name", "dns.answers.data"],
    "web": ["url.original", "url.path", "http.request.method", "user_agent.original", "source.ip",
            "http.response.status_code"],
    "authentication": ["user.name", "source.ip", "event.outcome", "event.action", "process.name"],
}
LOGSOURCES = [  # (category token, product, event.category of its events)
    ("process_creation", "windows", "process"), ("process_creation", "linux", "process"),
    ("network_connection", "windows", "network"), ("file_event", "windows", "file"),
    ("registry_set", "windows", "registry"), ("dns_query", "windows", "dns"),
    ("proxy", None, "web"), ("webserver", None, "web"), ("authentication", "linux", "authentication"),
    ("ps_script", "windows", "process"),
]
KIND = {"process_creation": "process", "ps_script": "process", "network_connection": "network",
        "file_event": "file", "registry_set": "registry", "dns_query": "dns", "proxy": "web",
        "webserver": "web", "authentication": "authentication"}
WORDS = ["powershell", "cmd.exe", "rundll32", "regsvr32", "certutil", "mshta", "wscript", "bitsadmin",
         "-encodedcommand", "invoke-expression", "downloadstring", "\\windows\\system32\\", "\\temp\\",
         "\\appdata\\roaming\\", ".dll", ".ps1", ".vbs", "schtasks", "whoami", "net user", "vssadmin",
         "shadowcopy", "-nop", "hidden", "bypass", "lsass", "procdump", "sekurlsa", "/create", "/sc",
         "http://", "https://", ".onion", "pastebin", "base64", "frombase64string", "iex", "curl",
         "wget", "/tmp/", "/dev/shm/", "chmod +x", "nc -e", "bash -i", "python -c", "crontab",
         "\\currentversion\\run", "hklm\\software", ".exe", "svchost.exe", "explorer.exe", "/etc/passwd"]
NUMERIC = {"destination.port", "http.response.status_code"}
IP = {"destination.ip", "source.ip"}


def token(g):
    return "".join(chr(97 + g.randrange(26)) for _ in range(5 + g.randrange(7)))


def rule_value(g):
    return g.choice(WORDS) if g.random() < 0.3 else g.choice(WORDS) + token(g)


def yq(s):
    return "'" + s.replace("'", "''") + "'"


def gen_selection(g, kind, first):
    """A selection: field -> (modifier, values). Returns its YAML lines and a
    sample (field -> value) an event can carry to satisfy it."""
    lines, sample = [], {}
    fields = g.sample(FIELDS[kind], min(len(FIELDS[kind]), 1 + g.randrange(3)))
    for f in fields:
        if f in NUMERIC:
            v = g.choice([22, 80, 443, 445, 3389, 4444, 5985, 200, 404, 500])
            lines.append(f"    {f}: {v}")
            sample[f] = v
            continue
        if f in IP:
            if g.random() < 0.5:
                net = g.choice(["10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12", "100.64.0.0/10"])
                lines.append(f"    {f}|cidr: {yq(net)}")
                sample[f] = net.split("/")[0][:-1] + "7"
            else:
                v = "%d.%d.%d.%d" % (g.randrange(1, 223), g.randrange(256), g.randrange(256), g.randrange(1, 255))
                lines.append(f"    {f}: {yq(v)}")
                sample[f] = v
            continue
        r = g.random()
        if r < 0.05 and first:
            w = token(g)
            lines.append(f"    {f}|re: {yq(w + '[0-9]{2,}' + g.choice(WORDS).replace(chr(92), chr(92) * 2).replace('.', chr(92) + '.'))}")
            continue
        mod = g.choice(["|contains", "|contains", "|contains", "|startswith", "|endswith", ""])
        alts = [rule_value(g) for _ in range(1 + g.randrange(4))]
        if len(alts) == 1:
            lines.append(f"    {f}{mod}: {yq(alts[0])}")
        else:
            lines.append(f"    {f}{mod}:")
            lines += [f"      - {yq(a)}" for a in alts]
        a = alts[0]
        sample[f] = a if mod == "" else (a + " y" if mod == "|startswith" else "x " + a if mod == "|endswith" else "x " + a + " y")
    return lines, sample


def gen_rules(n, g):
    docs, samples = [], []
    for i in range(n):
        cat, product, ecat = g.choice(LOGSOURCES)
        kind = KIND[cat]
        sel, sample = gen_selection(g, kind, True)
        det = ["  selection:"] + sel
        shape = g.random()
        cond = "selection"
        if shape < 0.35:
            f, _ = gen_selection(g, kind, False)
            det += ["  filter:"] + f
            cond = "selection and not filter"
        elif shape < 0.5:
            s2, _ = gen_selection(g, kind, False)
            det += ["  selection_alt:"] + s2
            cond = "selection or selection_alt"
        elif shape < 0.6:
            s2, sample2 = gen_selection(g, kind, False)
            det += ["  selection_more:"] + s2
            cond = "selection and selection_more"
            sample = {**sample, **sample2}
        ls = [f"  category: {cat}"] + ([f"  product: {product}"] if product else [])
        level = g.choice(["low", "medium", "high", "critical"])
        docs.append("\n".join([f"title: Generated rule {i}", f"id: gen-{i}", "taxonomy: ecs", f"level: {level}",
                               "logsource:"] + ls + ["tags:", f"  - attack.t{1000 + g.randrange(600)}",
                                                     "detection:"] + det + [f"  condition: {cond}"]))
        samples.append((ecat, product, sample))
    return "\n---\n".join(docs) + "\n", samples


def put(obj, dotted, value):
    parts = dotted.split(".")
    for p in parts[:-1]:
        nxt = obj.get(p)
        if not isinstance(nxt, dict):
            nxt = obj[p] = {}
        obj = nxt
    obj[parts[-1]] = value


def gen_event(g, samples, i):
    kind = g.choice(list(FIELDS))
    ev = {"@timestamp": "2026-12-13T12:%02d:%02d.%03dZ" % (i // 60000 % 60, i // 1000 % 60, i % 1000)}
    if g.random() < 0.02:
        ecat, product, sample = g.choice(samples)
        kind = ecat
        for f, v in sample.items():
            put(ev, f, v)
    put(ev, "event.category", kind)
    put(ev, "host.name", "host-%d" % g.randrange(500))
    put(ev, "host.os.type", g.choice(["windows", "linux"]))
    put(ev, "agent.version", "8.%d.%d" % (g.randrange(15), g.randrange(9)))
    put(ev, "event.module", g.choice(["sysmon", "auditd", "system", "zeek", "nginx"]))
    for _ in range(12 + g.randrange(20)):
        f = g.choice(FIELDS[kind] + ["message", "event.code", "user.domain", "log.level", "process.pid"])
        if f in NUMERIC or f in ("event.code", "process.pid"):
            v = g.randrange(1, 65535)
        elif f in IP:
            v = "%d.%d.%d.%d" % (g.randrange(1, 223), g.randrange(256), g.randrange(256), g.randrange(1, 255))
        else:
            words = 6 + g.randrange(10) if f.endswith("command_line") or f == "message" else 1 + g.randrange(3)
            v = " ".join(g.choice(WORDS) if g.random() < 0.1 else token(g) for _ in range(words))
        try:
            put(ev, f, v)
        except TypeError:
            pass
    return ev


def main():
    n_rules, n_events, out_rules, out_events = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    seed = int(sys.argv[5]) if len(sys.argv) > 5 else 42
    g = random.Random(seed)
    text, samples = gen_rules(n_rules, g)
    with open(out_rules, "w") as f:
        f.write(text)
    # A pool of distinct events repeated to the requested count keeps the
    # generation fast; the evaluator caches nothing across events.
    pool = [json.dumps(gen_event(g, samples, i), separators=(",", ":")) + "\n" for i in range(min(n_events, 50000))]
    with open(out_events, "w") as f:
        for i in range(n_events):
            f.write(pool[i % len(pool)])


if __name__ == "__main__":
    main()
