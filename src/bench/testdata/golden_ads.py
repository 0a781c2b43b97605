#!/usr/bin/env python3
"""Writes golden_ads.h, the golden records of dataset_test.cc, from a second
implementation of the generator kept apart from the C++ one, so that a golden is
not just the code's own output. Usage: golden_ads.py > golden_ads.h"""

import sys

M64 = (1 << 64) - 1


def splitmix64_stream(seed):
    x = seed & M64
    while True:
        x = (x + 0x9E3779B97F4A7C15) & M64
        z = x
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        yield z ^ (z >> 31)


class Source:
    """x[n] = x[n-607] + x[n-273] mod 2^64 over the whole history, x[0..606] the seed words."""

    def __init__(self, seed):
        words = splitmix64_stream(seed)
        self.x = [next(words) for _ in range(607)]
        self.x[0] |= 1

    def uint64(self):
        n = len(self.x)
        v = (self.x[n - 607] + self.x[n - 273]) & M64
        self.x.append(v)
        return v

    def intn(self, n):
        # Rejects the draws of the short last stretch, then takes the high word.
        while True:
            m = self.uint64() * n
            if (m & M64) >= (2**64 - n) % n:
                return m >> 64

    def float(self):
        return (self.uint64() >> 11) / 2.0**53


def ads(seed, shape, count, rows=None, now=1767225600 * 10**9, window=168 * 3600 * 10**9,
        owners=256, projects=32, commands=64, sparse=0.05):
    rows = rows or count
    src = Source(seed)
    history = shape in ("history", "epoch_history")
    for i in range(count):
        back = int((1.0 - float(i) / float(rows)) * float(window))
        t = (now - back) // 10**9
        d = {}
        for name, n in [("owner", owners), ("project", projects), ("command", commands), ("cpu", 8),
                        ("mem", 16), ("disk", 64), ("status", 5), ("rss", 100000), ("extra", 20000),
                        ("wall", 259200), ("starts", 3)]:
            d[name] = src.intn(n)
        d["exit"] = src.intn(40) + 1 if src.float() < 0.08 else 0
        d["prio"] = src.intn(20)
        d["sent"] = src.intn(2**28)
        d["recvd"] = src.intn(2**26)
        if history:
            d["slot"] = src.intn(8)
            d["node"] = src.intn(512)
            d["cpuWhole"] = src.intn(d["cpu"] + 1)
            d["cpuFrac"] = src.intn(100)
            if shape == "epoch_history":
                d["restarts"] = src.intn(3)
        hold = src.float() < sparse
        if hold:
            d["holdCode"] = src.intn(20)
            d["holdText"] = src.intn(5)
        transfer = src.float() < sparse
        if transfer:
            d["transfer"] = src.intn(4096)

        c, p = 1000 + i // 10, i % 10
        disk = 10240 + 1024 * d["disk"]
        out = [
            ("ClusterId", c), ("ProcId", p), ("Owner", '"user%03d"' % d["owner"]),
            ("AccountingGroup", '"group%02d.user%03d"' % (d["project"] % 8, d["owner"])),
            ("ProjectName", '"proj%02d"' % d["project"]), ("JobStatus", d["status"] + 1),
            ("JobUniverse", 5), ("JobPrio", d["prio"] - 10), ("RequestCpus", d["cpu"] + 1),
            ("RequestMemory", 1024 + 512 * d["mem"]), ("RequestDisk", disk),
            ("ImageSize", 50000 + d["rss"] + d["extra"]), ("ResidentSetSize", 50000 + d["rss"]),
            ("DiskUsage", disk // 2), ("Cmd", '"/opt/payload/run-%02d.sh"' % d["command"]),
            ("Iwd", '"/home/user%03d"' % d["owner"]),
            ("GlobalJobId", '"bench.example.org#%d.%d#%d"' % (c, p, t)), ("QDate", t),
            ("EnteredCurrentStatus", t), ("NumJobStarts", d["starts"] + 1),
            ("NumShadowStarts", d["starts"] + 1), ("BytesSent", d["sent"]), ("BytesRecvd", d["recvd"]),
            ("MemoryUsage", "(ResidentSetSize + 1023) / 1024"),
            ("Requirements", 'TARGET.Arch == "X86_64" && TARGET.Memory >= RequestMemory'),
        ]
        if shape == "jobs":
            out += [("JobCurrentStartDate", t), ("ServerTime", t)]
        if history:
            out += [("CompletionDate", t), ("JobStartDate", t - d["wall"]),
                    ("RemoteWallClockTime", "%d.0" % d["wall"]), ("ExitCode", d["exit"]),
                    ("ExitBySignal", "false"),
                    ("LastRemoteHost", '"slot1_%d@node%03d.example.org"' % (d["slot"] + 1, d["node"])),
                    ("CpusUsage", "%d.%02d" % (d["cpuWhole"], d["cpuFrac"]))]
        if shape == "epoch_history":
            out += [("NumRestarts", d["restarts"]), ("EpochId", i % 7)]
        if hold:
            out += [("HoldReasonCode", d["holdCode"] + 1),
                    ("HoldReason", '"benchmark hold %d"' % d["holdText"])]
        if transfer:
            out += [("TransferInputSizeMB", d["transfer"])]
        yield "".join("%s = %s\n" % kv for kv in out)


# (seed, shape, row index): the first two rows of each shape, and later rows that
# carry a non-zero ExitCode, the sparse groups or a CpusUsage fraction below ten
# hundredths. Every table has 100000 rows.
CASES = [(seed, shape, i) for seed in (1, 7) for shape in ("jobs", "history", "epoch_history")
         for i in (0, 1)] + [(1, "history", 4), (1, "history", 5), (7, "jobs", 35),
                             (7, "epoch_history", 10), (7, "epoch_history", 27)]

if __name__ == "__main__":
    print("// Generated by golden_ads.py; do not edit.")
    print("#pragma once\n\nnamespace bench::testdata {\n")
    print("struct GoldenAd {\n  long Seed;\n  const char* Shape;\n  long Index;\n  const char* Text;\n};\n")
    print("inline constexpr long kGoldenRows = 100000;\n")
    print("inline constexpr GoldenAd kGoldenAds[] = {")
    for seed, shape, index in CASES:
        texts = list(ads(seed, shape, index + 1, rows=100000))
        print('    {%d, "%s", %d, R"(%s)"},' % (seed, shape, index, texts[index]))
    print("};\n\n}  // namespace bench::testdata")
