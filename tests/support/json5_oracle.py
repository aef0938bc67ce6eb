#!/usr/bin/python3
"""Probes for the JSON5 reader, read by Debian's python3-json5 as the oracle.

Prints one JSON array per probe: [text, "refused"] or [text, "read", value].
The probes put each code point where the grammar's Unicode categories decide
(first in a name, later in a name, as white space) on both sides of every
boundary between those classes, plus a sample in strings and comments.
Probes holding a code point this Python's Unicode data does not assign are
left out: the reader may know a newer version. A string holding a lone
surrogate is given with U+FFFD in its place, as the reader documents.
"""
import json
import sys
import unicodedata

import json5

START = {"Lu", "Ll", "Lt", "Lm", "Lo", "Nl"}
PART = {"Mn", "Mc", "Nd", "Pc"}


def kind(cp):
    c = chr(cp)
    cat = unicodedata.category(c)
    if cat in START or c in "$_":
        return "start"
    if cat in PART or cp in (0x200C, 0x200D):
        return "part"
    if cat == "Zs" or c in "\t\v\f\ufeff\u2028\u2029\r\n":
        return "space"
    return cat


def scalar(cp):
    return not 0xD800 <= cp <= 0xDFFF


def normalised(v):
    if isinstance(v, str):
        return v.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")
    if isinstance(v, list):
        return [normalised(x) for x in v]
    if isinstance(v, dict):
        return {normalised(k): normalised(x) for k, x in v.items()}
    return v


def probes():
    edges = set()
    previous = kind(0)
    for cp in range(1, 0x110000):
        k = kind(cp)
        if k != previous:
            edges.update((cp - 1, cp))
        previous = k
    for cp in sorted(c for c in edges if scalar(c)):
        c = chr(cp)
        yield "{%s:1}" % c
        yield "{a%s:1}" % c
        yield "[%s1]" % c
    for cp in range(0, 0x110000, 997):
        if scalar(cp):
            c = chr(cp)
            yield "'%s'" % c
            yield "//%s\n1" % c
            yield "/*%s*/1" % c
    yield from (
        "{\u20ac:1}", "{a\u00ab:1}", "{\U0001F600:1}", "{a\u00a0b:1}", "{\U0001D400:1}",
        "'\\uD800'", "'\\uDC00'", "['\\uDC00\\uD800', 'a\\uD800\\u0041', '\\uDBFF\\uDFFF']",
        "{'\\uD800': 1, b: 2}", "// \u2028 1", "/* \u2028 */ 1", "'\\\u2029'",
    )


def main():
    sys.stdout.reconfigure(encoding="utf-8")
    for text in probes():
        if any(unicodedata.category(c) == "Cn" for c in text):
            continue
        try:
            value = json5.loads(text)
        except Exception:
            print(json.dumps([text, "refused"], ensure_ascii=False))
            continue
        print(json.dumps([text, "read", normalised(value)], ensure_ascii=False))


main()
