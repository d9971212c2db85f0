#!/usr/bin/env python3
"""Writes loads_cases.json: what Python 3.11's json.loads makes of each text, re-dumped with json.dumps.

Run by hand (python3 make_loads_table.py > loads_cases.json) after a change of the cases; the
tests only read the committed table. A text is given to json.loads as bytes, as our reader gets it.
Rows whose input is not UTF-8 carry it as "input_hex".

A row with "ours" is a text our reader deliberately reads otherwise ("why" says why); "ours" then
holds what it gives: {"dumps": text} or {"error": true}.
"""
import json
import sys

FLOAT_MAX_DIGITS = "1" + "0" * 400

CASES = [
    # Literals and the three names Python's json reads as floats.
    b"null", b"true", b"false", b"NaN", b"Infinity", b"-Infinity",
    b'[NaN, Infinity, -Infinity, {"a": NaN}]',
    b"nan", b"-NaN", b"+Infinity", b"infinity", b"Inf", b"-inf", b"NaNx", b"[Infinity1]", b"-Infinit",
    b"- Infinity", b"nul", b"truex", b"[true false]", b"[nullx]", b"t",
    # Integers.
    b"0", b"-0", b"1", b"-1", b"18446744073709551615", b"9223372036854775807", b"-9223372036854775808",
    b"[1, -2, 30]",
    # Floats, and those beyond a double's range.
    b"1.0", b"-0.0", b"1e5", b"1E+05", b"1.5e-3", b"0.1", b"1e16", b"123.456e-7", b"5e-324", b"2e-324",
    b"1e-400", b"-1e-400", b"1.7976931348623157e308", b"1.7976931348623159e308", b"1e400", b"-1e400",
    b"[1e400, -1e400, 1E999, -0.0e999]", b"0e99999999999999999999", b"1e99999999999999999999",
    b"1e-99999999999999999999", b"1000000000e300", b"0.001e311", b"0.00000000000000000000000001e-300",
    b"0.00000000000000000000000001e334", b"123456789e-330", b'{"x": 1e400}',
    # Not numbers.
    b"+1", b".5", b"1.", b"01", b"[01]", b"-", b"--1", b"1e", b"1e+", b"[1e]", b"0x10", b"1_000", b"1.5e",
    # Texts.
    b'""', b'"abc"', b'"\\" \\\\ \\/ \\b \\f \\n \\r \\t"', b'"\\u00e9\\u4E2D"', b'"\\ud83d\\ude00"',
    "\"é中😀\"".encode(), b'"\\u0000"', b'"\x7f"', b'"a\tb"', b'"a\nb"', b'"\x01"', b'"\\x"', b'"\\u12"',
    b'"\\u12G4"', b'"\\ud800\\u12G4"', b'"abc', b'"abc\\', b'"\\', b'"\\u0041', b'["a", "b\x1f"]',
    b'"\\ud83d\\ude00', b'["\\ud800\\u0041", x]',
    # Python refuses this one too, past its limit of digits, with a message of its own.
    b"1" * 5000,
    # Arrays and objects.
    b"[]", b"{}", b"[1,2]", b" [ 1 , 2 ] ", b'{"a":1,"a":2}', b'{"b": 1, "a": 2, "b": 3}',
    b'{"a": [1, {"b": [], "c": {}}], "d": "e"}', b"[1,]", b'{"a":1,}', b"[1 2]", b'{"a" 1}', b"{1:2}",
    b"{'a':1}", b"[", b"{", b"]", b"}", b'{"a"', b'{"a":', b'{"a":1', b"[1", b"[1,", b"", b"   ",
    b"\n\n  x", b"[1]x", b"[1] [2]", b"1 2", b'{"a":1}}', b"[\n1,\n2\n,]", "[\"é中\", x]".encode(),
    "[\"é\",\n \"中\" x]".encode(), b"[1]\x00",
    # Blanks: only the four JSON ones.
    b"\t\n\r 1 \t\n\r", b"\x0c1", "\u00a01".encode(), "1\u00a0".encode(),
    # A UTF-8 byte order mark is skipped in bytes.
    b"\xef\xbb\xbf[1]", b"\xef\xbb\xbf",
    # Bytes that are not UTF-8: a decoding error wherever they are.
    b'["\xff"]', b"[1, \xc3]", b'["\xc3\xa9", "\xe4\xb8"]', b"[1, x, \"\xff\"]",
    # ... before any fault of the text, even one met first: Python decodes before it parses.
    b"[1 2, \xff]", b'[1 2, "\xe4\xb8"]', b'{"a" 1, "b": "x\xc3("}', b"[1] \xf0\x9f\x98",
    b"[" * 1001 + b"\xff", b"[" * 1001 + b'"\xe4\xb8"' + b"]" * 1001, b'{"k": ' * 1001 + b"\xc3",
]

# Texts our reader reads otherwise than Python does, and why.
DEVIATIONS = {
    b"18446744073709551616": ({"dumps": "1.8446744073709552e+19"}, "an integer beyond 64 bits becomes a float"),
    b"-9223372036854775809": ({"dumps": "-9.223372036854776e+18"}, "an integer beyond 64 bits becomes a float"),
    b"123456789012345678901234567890": ({"dumps": "1.2345678901234568e+29"},
                                        "an integer beyond 64 bits becomes a float"),
    FLOAT_MAX_DIGITS.encode(): ({"error": True}, "an integer beyond a float's range has no value to become"),
    b'"\\ud800"': ({"error": True}, "a lone surrogate cannot be held in UTF-8 text"),
    b'"\\udc00"': ({"error": True}, "a lone surrogate cannot be held in UTF-8 text"),
    b'"\\ud800\\u0041"': ({"error": True}, "a lone surrogate cannot be held in UTF-8 text"),
    b'["\\ud800x"]': ({"error": True}, "a lone surrogate cannot be held in UTF-8 text"),
    b'"\xed\xa0\x80"': ({"error": True}, "a surrogate written as UTF-8 is not UTF-8"),
}


def python_result(data):
    try:
        value = json.loads(data)
    except json.JSONDecodeError as e:
        return {"error": "JSONDecodeError", "message": str(e)}
    except UnicodeDecodeError as e:
        return {"error": "UnicodeDecodeError", "message": str(e)}
    except ValueError as e:
        return {"error": "ValueError", "message": str(e)}
    return {"dumps": json.dumps(value)}


def row(data):
    out = {}
    try:
        out["input"] = data.decode("utf-8")
    except UnicodeDecodeError:
        out["input_hex"] = data.hex()
    out["python"] = python_result(data)
    if data in DEVIATIONS:
        out["ours"], out["why"] = DEVIATIONS[data]
    return out


def main():
    rows = [row(c) for c in CASES] + [row(c) for c in DEVIATIONS]
    json.dump(rows, sys.stdout, indent=1, ensure_ascii=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
