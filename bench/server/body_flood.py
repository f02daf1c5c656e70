"""Sends many request bodies to a qel-server at once and reports how they were answered.

    python3 body_flood.py chunks <port> <count>          # <count> chunk uploads of ~1 MiB
    python3 body_flood.py indexes <port> <count> <bytes>  # <count> index uploads of <bytes>

Every upload goes on its own connection, all of them started together, and is valid: chunks are
zstd frames whose plain bytes hash (SHA-512/256) to their names, indexes parse and go to versions
reserved first. Prints one line: uploads, replies by status (or "closed" / "reset" for
connections that ended without one), seconds. Exits non-zero unless every upload got 200.
"""
import asyncio
import hashlib
import http.client
import json
import os
import struct
import sys
import time

HOST = "127.0.0.1"
REPO = "bench.memory.flood"
BLOCK = 128 << 10  # the largest zstd block
# Plain bytes of a chunk: its stored form (frame and block headers added) stays under the
# server's 1 MiB body limit.
CHUNK_PLAIN = (1 << 20) - 1024


def zstd_frame(blocks):
    """A zstd frame of stored (raw) blocks, as a list of parts to send one after the other.

    Random bytes do not compress, and a stored block is what a compressor emits for them anyway;
    building the frame here keeps the generator free of a compression library and lets the chunks
    share their bytes after the first block. Single segment, 4-byte content size, no checksum.
    """
    size = sum(len(b) for b in blocks)
    parts = [struct.pack("<IBI", 0xFD2FB528, 0xA0, size)]
    for i, block in enumerate(blocks):
        last = 1 if i == len(blocks) - 1 else 0
        parts.append(struct.pack("<I", last | (len(block) << 3))[:3])  # block type 0: raw
        parts.append(block)
    return parts


def request(port, method, path, body=b""):
    conn = http.client.HTTPConnection(HOST, port, timeout=60)
    conn.request(method, path, body=body)
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    if reply.status != 200:
        sys.exit(f"body_flood: {method} {path}: {reply.status} {data[:200]!r}")
    return json.loads(data)


def reserve(port, version):
    body = json.dumps({"name": REPO, "version": version, "branch": "prod", "system": "linux.amd64"})
    return request(port, "PUT", "/meta/new_repo_version_id", body.encode())["data"]["id"]


def chunk_uploads(port, count):
    reserve(port, "chunks")  # the repository is known: uploads take the server's fastest path
    rest = memoryview(os.urandom(CHUNK_PLAIN))
    shared = [rest[at:min(at + BLOCK, CHUNK_PLAIN)] for at in range(BLOCK, CHUNK_PLAIN, BLOCK)]
    uploads = []
    for i in range(count):
        first = struct.pack("<Q", i) + bytes(rest[8:BLOCK])
        digest = hashlib.new("sha512_256", first)
        for block in shared:
            digest.update(block)
        hexid = digest.hexdigest()
        uploads.append((f"/chunk/{REPO}/{hexid[:4]}/{hexid}.cacnk", zstd_frame([first] + shared)))
    return uploads


def index_bytes(size):
    """An index listing as many chunks as fit in `size` bytes (104 + 40 per chunk)."""
    count = (size - 104) // 40
    flags = 0xB000000010001F22  # the tar feature flags, SHA-512/256 included
    out = bytearray(struct.pack("<QQQQQQ", 48, 0x96824D9C7B129FF9, flags, 16384, 65536, 262144))
    out += struct.pack("<QQ", 0xFFFFFFFFFFFFFFFF, 0xE75B9E112F17417D)
    ids = os.urandom(32 * count)
    table = bytearray(40 * count)
    for i in range(count):
        struct.pack_into("<Q", table, 40 * i, 65536 * (i + 1))
        table[40 * i + 8:40 * i + 40] = ids[32 * i:32 * i + 32]
    out += table
    out += struct.pack("<QQQQQ", 0, 0, 48, 16 + 40 * count + 40, 0x4B4F050E5549ECD1)
    return bytes(out)


def index_uploads(port, count, size):
    body = memoryview(index_bytes(size))
    parts = [body[at:at + (1 << 20)] for at in range(0, len(body), 1 << 20)]
    return [(f"/index/{reserve(port, f'index-{i}')}", parts) for i in range(count)]


async def upload(port, path, parts):
    reader, writer = await asyncio.open_connection(HOST, port)
    length = sum(len(p) for p in parts)
    writer.write(f"PUT {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n"
                 f"Content-Type: application/octet-stream\r\nContent-Length: {length}\r\n\r\n"
                 .encode())
    try:
        for p in parts:
            writer.write(p)
            await writer.drain()
        reply = await reader.read()
    except ConnectionError:
        return "reset"
    finally:
        writer.close()
    return int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") else "closed"


async def flood(port, uploads):
    return await asyncio.wait_for(
        asyncio.gather(*(upload(port, path, parts) for path, parts in uploads)), timeout=900)


def main():
    kind, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if kind == "chunks":
        uploads = chunk_uploads(port, count)
    elif kind == "indexes":
        uploads = index_uploads(port, count, int(sys.argv[4]))
    else:
        sys.exit(f"body_flood: unknown kind {kind}")
    start = time.monotonic()
    statuses = asyncio.run(flood(port, uploads))
    took = time.monotonic() - start
    # A status, or how the connection ended without one: "closed" or "reset".
    counts = {s: statuses.count(s) for s in sorted(set(statuses), key=str)}
    shown = " ".join(f"{s}:{n}" for s, n in counts.items())
    print(f"{len(uploads)} uploads, replies {shown}, {took:.1f} s")
    if set(statuses) != {200}:
        sys.exit(1)


main()
