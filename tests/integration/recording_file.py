"""A reader of consolegate's recording files written from the README's description
alone (not from the service's code), so the description and the files are held to
each other."""
from __future__ import annotations

import json
import struct
from dataclasses import dataclass, field

MAGIC = b"\x89CGR\r\n\x1a\n"
FOOTER_MARK = b"\x1aEND"


@dataclass
class Message:
    t: int
    from_browser: bool
    text: bool
    withheld: bool
    length: int
    data: bytes


@dataclass
class Recording:
    header: dict
    messages: list[Message] = field(default_factory=list)
    trailer: dict | None = None
    complete: bool = False
    whole_bytes: int = 0  # where the last whole record ends


class NotARecording(Exception):
    pass


def _varint(data: bytes, at: int) -> tuple[int, int] | None:
    value = shift = 0
    for i in range(10):
        if at + i >= len(data):
            return None
        b = data[at + i]
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at + i + 1
    return None


def _record(data: bytes, at: int):
    """(tag, t, length, payload, next offset), or None where no whole record starts at `at`."""
    if at >= len(data):
        return None
    tag = data[at]
    t = _varint(data, at + 1)
    if t is None:
        return None
    length = _varint(data, t[1])
    if length is None:
        return None
    start = length[1]
    withheld = (tag & 0xF8) == 0x10 and bool(tag & 0x04)
    if withheld:
        return tag, t[0], length[0], b"", start
    if len(data) - start < length[0]:
        return None
    return tag, t[0], length[0], data[start:start + length[0]], start + length[0]


def parse(data: bytes) -> Recording:
    if data[:8] != MAGIC:
        raise NotARecording("no signature")
    if len(data) < 9 or data[8] != 1:
        raise NotARecording("not version 1")
    first = _record(data, 9)
    if first is None or first[0] != 0x01:
        raise NotARecording("no header record")
    rec = Recording(header=json.loads(first[3]), whole_bytes=first[4])
    at = first[4]
    while True:
        start = at
        r = _record(data, at)
        if r is None:
            return rec
        tag, t, length, payload, at = r
        if tag == 0x02:
            rec.trailer = json.loads(payload)
            rec.whole_bytes = at
            footer = data[at:]
            rec.complete = (len(footer) == 8 and footer[4:] == FOOTER_MARK
                            and struct.unpack("<I", footer[:4])[0] == at - start)
            return rec
        if tag & 0xF8 != 0x10:
            return rec  # zeros to the end are padding (whole disk blocks); anything else is damage
        rec.messages.append(Message(t, bool(tag & 1), bool(tag & 2), bool(tag & 4), length, payload))
        rec.whole_bytes = at


def read(path) -> Recording:
    with open(path, "rb") as f:
        return parse(f.read())
