#!/usr/bin/env python3
# Usage: scripts/stored_reg.py N FILE
# Writes FILE, a .reg file as regedit writes it (UTF-16 with its mark, CR LF)
# whose Velformation value holds N persistent entries redirected at once:
# \STORED\SHARE00000 and on, each to \??\C:\CACHE\DOCS, 80 bytes a record.
import struct, sys
n, path = int(sys.argv[1]), sys.argv[2]
chain = bytearray()
for i in range(n):
    f = ("\\STORED\\SHARE%05d" % i).encode("utf-16-le")
    r = "\\??\\C:\\CACHE\\DOCS".encode("utf-16-le")
    padded = (len(f) + len(r) + 19) & ~7
    rec = struct.pack("<5H", 0 if i == n - 1 else padded, 3, len(f), len(r), 0) + f + r
    chain += rec + bytes(padded - len(rec))
hexed = ",".join("%02x" % b for b in chain)
lines = [hexed[i:i + 75] for i in range(0, len(hexed), 75)]
text = "Windows Registry Editor Version 5.00\r\n\r\n"
text += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters]\r\n"
text += '"Velformation"=hex:' + "\\\r\n  ".join(lines) + "\r\n\r\n"
open(path, "wb").write(b"\xff\xfe" + text.encode("utf-16-le"))
