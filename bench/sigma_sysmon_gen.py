#!/usr/bin/env python3
"""Writes Windows events in the nested form the event log's JSON converters
write ({"Event":{"System":{...},"EventData":{...}}}), Sysmon-shaped, one per
line, for the whole-repository benchmark (sigma_cmd_bench.sh, SIGMAHQ=1),
and the repository's rule files as one YAML stream.

Events: Sysmon process creation (EventID 1, half of them), network
connections (3), image loads (7), file creation (11), registry value sets
(13) and DNS queries (22), with the members Sysmon writes for each; values
drawn from pools of ordinary Windows paths, command lines and hosts, with a
word of attacker tooling in about one event in fifty.

    sigma_sysmon_gen.py EVENTS OUT_EVENTS.jsonl [SEED]
    sigma_sysmon_gen.py --rules REPO_DIR OUT_RULES.yml
"""
import json
import os
import random
import sys

IMAGES = ["C:\\Windows\\System32\\svchost.exe", "C:\\Windows\\explorer.exe",
          "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
          "C:\\Windows\\System32\\cmd.exe", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
          "C:\\Windows\\System32\\conhost.exe", "C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE",
          "C:\\Windows\\System32\\taskhostw.exe", "C:\\Windows\\System32\\rundll32.exe",
          "C:\\Users\\alice\\AppData\\Local\\Temp\\setup.exe"]
ARGS = ["", " -k netsvcs -p", " /c dir", " -NoProfile -File C:\\scripts\\backup.ps1", " --type=renderer",
        " shell32.dll,Control_RunDLL", " /quiet /norestart", " 0xffffffff -ForceV1"]
BAD = [" -enc SQBFAFgA", " vssadmin delete shadows", " certutil -urlcache -f http://x", " sekurlsa::logonpasswords",
       " whoami /priv", " -nop -w hidden -c IEX"]
USERS = ["CORP\\alice", "CORP\\bob", "NT AUTHORITY\\SYSTEM", "NT AUTHORITY\\LOCAL SERVICE"]
HOSTS = ["ws-0142.corp.example", "ws-0077.corp.example", "srv-db01.corp.example"]
DOMAINS = ["www.example.com", "update.microsoft.com", "login.live.com", "cdn.office.net", "api.github.com"]
KEYS = ["HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater",
        "HKU\\S-1-5-21-1\\Software\\Microsoft\\Office\\16.0\\Word\\Options\\Theme",
        "HKLM\\System\\CurrentControlSet\\Services\\bam\\State\\UserSettings\\x"]
FILES = ["C:\\Users\\alice\\Documents\\report.docx", "C:\\Windows\\Temp\\log.txt",
         "C:\\Users\\bob\\AppData\\Roaming\\app\\cache.dat", "C:\\ProgramData\\agent\\state.json"]
DLLS = ["C:\\Windows\\System32\\kernel32.dll", "C:\\Windows\\System32\\ntdll.dll",
        "C:\\Windows\\System32\\wininet.dll", "C:\\Windows\\System32\\amsi.dll"]
EVENT_IDS = [1] * 10 + [3] * 3 + [7] * 2 + [11] * 2 + [13] * 2 + [22]


def cmdline(g, image):
    tail = g.choice(BAD) if g.random() < 0.02 else g.choice(ARGS)
    return '"' + image + '"' + tail


def event_data(g, eid):
    image = g.choice(IMAGES)
    common = {"RuleName": "-", "UtcTime": "2026-12-13 10:00:00.%03d" % g.randrange(1000),
              "ProcessGuid": "{%08x-1111-2222-3333-444455556666}" % g.randrange(1 << 32),
              "ProcessId": str(g.randrange(100, 20000)), "Image": image}
    if eid == 1:
        parent = g.choice(IMAGES)
        common.update({"FileVersion": "10.0.19041.1", "Description": "Windows host process",
                       "Product": "Microsoft Windows Operating System", "Company": "Microsoft Corporation",
                       "OriginalFileName": os.path.basename(image.replace("\\", "/")),
                       "CommandLine": cmdline(g, image), "CurrentDirectory": "C:\\Windows\\system32\\",
                       "User": g.choice(USERS), "LogonGuid": "{00000000-0000-0000-0000-000000000000}",
                       "LogonId": "0x3e7", "TerminalSessionId": "0", "IntegrityLevel": g.choice(["System", "High", "Medium"]),
                       "Hashes": "SHA256=%064x" % g.randrange(1 << 64), "ParentProcessGuid": "{p}",
                       "ParentProcessId": str(g.randrange(100, 20000)), "ParentImage": parent,
                       "ParentCommandLine": cmdline(g, parent), "ParentUser": g.choice(USERS)})
    elif eid == 3:
        common.update({"User": g.choice(USERS), "Protocol": "tcp", "Initiated": "true", "SourceIsIpv6": "false",
                       "SourceIp": "10.0.%d.%d" % (g.randrange(256), g.randrange(256)),
                       "SourceHostname": g.choice(HOSTS), "SourcePort": str(g.randrange(1024, 65535)),
                       "DestinationIsIpv6": "false",
                       "DestinationIp": "%d.%d.%d.%d" % tuple(g.randrange(1, 255) for _ in range(4)),
                       "DestinationHostname": g.choice(DOMAINS), "DestinationPort": str(g.choice([443, 80, 445, 3389, 53]))})
    elif eid == 7:
        dll = g.choice(DLLS)
        common.update({"ImageLoaded": dll, "FileVersion": "10.0.19041.1", "Description": "Windows library",
                       "Product": "Microsoft Windows Operating System", "Company": "Microsoft Corporation",
                       "OriginalFileName": os.path.basename(dll.replace("\\", "/")), "Hashes": "SHA256=%064x" % g.randrange(1 << 64),
                       "Signed": "true", "Signature": "Microsoft Windows", "SignatureStatus": "Valid", "User": g.choice(USERS)})
    elif eid == 11:
        common.update({"TargetFilename": g.choice(FILES), "CreationUtcTime": "2026-12-13 09:59:00.000", "User": g.choice(USERS)})
    elif eid == 13:
        common.update({"EventType": "SetValue", "TargetObject": g.choice(KEYS), "Details": "DWORD (0x00000001)",
                       "User": g.choice(USERS)})
    else:
        common.update({"QueryName": g.choice(DOMAINS), "QueryStatus": "0",
                       "QueryResults": "::ffff:93.184.216.34;", "User": g.choice(USERS)})
    return common


def gen_event(g, i):
    eid = g.choice(EVENT_IDS)
    system = {"Provider": {"#attributes": {"Name": "Microsoft-Windows-Sysmon",
                                           "Guid": "{5770385F-C22A-43E0-BF4C-06F5698FFBD9}"}},
              "EventID": eid, "Version": 5, "Level": 4, "Task": eid, "Opcode": 0,
              "Keywords": "0x8000000000000000",
              "TimeCreated": {"#attributes": {"SystemTime": "2026-12-13T10:%02d:%02d.%06dZ" % (
                  (i // 60) % 60, i % 60, g.randrange(1000000))}},
              "EventRecordID": i + 1, "Correlation": None,
              "Execution": {"#attributes": {"ProcessID": 3048, "ThreadID": 4100}},
              "Channel": "Microsoft-Windows-Sysmon/Operational", "Computer": g.choice(HOSTS),
              "Security": {"#attributes": {"UserID": "S-1-5-18"}}}
    return {"Event": {"#attributes": {"xmlns": "http://schemas.microsoft.com/win/2004/08/events/event"},
                      "System": system, "EventData": event_data(g, eid)}}


def rules(repo, out):
    # Rules that need a pipeline's placeholders (|expand) are left out: they
    # are refused without one.
    texts = []
    for sub in ("rules", "rules-emerging-threats", "rules-threat-hunting"):
        for root, _, files in sorted(os.walk(os.path.join(repo, sub))):
            for f in sorted(files):
                if f.endswith(".yml"):
                    t = open(os.path.join(root, f), encoding="utf-8").read()
                    if "|expand" not in t:
                        texts.append(t)
    with open(out, "w", encoding="utf-8") as w:
        w.write("\n---\n".join(texts))
    print("sigma_sysmon_gen: %d rule files" % len(texts), file=sys.stderr)


def main():
    if sys.argv[1] == "--rules":
        rules(sys.argv[2], sys.argv[3])
        return
    n, out = int(sys.argv[1]), sys.argv[2]
    g = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 42)
    with open(out, "w", encoding="utf-8") as w:
        for i in range(n):
            w.write(json.dumps(gen_event(g, i), separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
