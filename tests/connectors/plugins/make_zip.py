"""Writes a ZIP archive for the plugin-archive tests.

Usage: make_zip.py OUT SPEC_JSON. SPEC_JSON is a list of entries, each an object with "name" and
optionally "data" (text), "size" (that many "x" bytes instead), "method" ("stored", "deflate",
"bzip2", "lzma"; "xz" and "zstd", through those programs, only for an archive of
one entry), "link" (a symbolic link whose target is "data"), "declare" (the uncompressed size
written into both headers instead of the true one) and "bad_crc" (a wrong CRC in both headers).
"""
import json
import struct
import subprocess
import sys
import zipfile
import zlib

METHODS = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}


# Methods Python's zipfile cannot write: their number in the headers and the program that packs.
BY_PROGRAM = {"xz": (95, "xz"), "zstd": (93, "zstd")}


def write_by_program(out, e):
    method, program = BY_PROGRAM[e["method"]]
    data = e.get("data", "").encode()
    packed = subprocess.run([program, "-q", "-c"], input=data, capture_output=True,
                            check=True).stdout
    name, crc = e["name"].encode(), zlib.crc32(data)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, method, 0, 0x21, crc, len(packed),
                        len(data), len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x033F, 63, 0, method, 0, 0x21, crc,
                          len(packed), len(data), len(name), 0, 0, 0, 0, 0o100644 << 16,
                          0) + name
    body = local + packed
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    open(out, "wb").write(body + central + end)


def main():
    out, spec = sys.argv[1], json.loads(sys.argv[2])
    if len(spec) == 1 and spec[0].get("method") in BY_PROGRAM:
        write_by_program(out, spec[0])
        return
    with zipfile.ZipFile(out, "w") as z:
        for e in spec:
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = METHODS[e.get("method", "deflate")]
            data = b"x" * e["size"] if "size" in e else e.get("data", "").encode()
            if e.get("link"):
                info.create_system = 3
                info.external_attr = 0o120777 << 16
            elif e["name"].endswith("/"):
                info.external_attr = 0o40755 << 16
            else:
                info.external_attr = 0o100755 << 16
            z.writestr(info, data)
    patches = {i: e for i, e in enumerate(spec) if "declare" in e or e.get("bad_crc")}
    if not patches:
        return
    raw = bytearray(open(out, "rb").read())
    eocd = raw.rfind(b"PK\x05\x06")
    count, _, cd = struct.unpack_from("<HII", raw, eocd + 10)
    pos = cd
    for i in range(count):
        n, m, k = struct.unpack_from("<HHH", raw, pos + 28)
        local = struct.unpack_from("<I", raw, pos + 42)[0]
        e = patches.get(i)
        if e is not None:
            if "declare" in e:
                struct.pack_into("<I", raw, pos + 24, e["declare"])
                struct.pack_into("<I", raw, local + 22, e["declare"])
            if e.get("bad_crc"):
                crc = struct.unpack_from("<I", raw, pos + 16)[0] ^ 0xFFFFFFFF
                struct.pack_into("<I", raw, pos + 16, crc)
                struct.pack_into("<I", raw, local + 14, crc)
        pos += 46 + n + m + k
    open(out, "wb").write(raw)


main()
