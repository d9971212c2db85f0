#!/usr/bin/env python3
"""Writes loads_cases.json: what Python 3.11's json.loads makes of each text, re-dumped with json.dumps.

Run by hand (python3 make_loads_table.py > loads_cases.json) after a change of the cases; the
tests only read the committed table. A text is given to json.loads as bytes, as our reader gets it.
Rows whose input is not UTF-8 carry it as "input_hex". "encoding" is what json.detect_encoding
finds in the bytes. "python_text" is json.loads of the bytes decoded as UTF-8 first (a str), for
rows that decode.

A row with "ours" is a text our reader deliberately reads otherwise ("why" says why); "ours" then
holds what it gives: {"dumps": text} or {"error": true}.
"""
import json
import sys

FLOAT_MAX_DIGITS = "1" + "0" * 400
WIDE_TEXT = '{"a": ["\u00e9\u4e2d\U0001F600", 1.5, null, true], "b": {"c": "\\u00e9"}}'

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
    # Byte order marks: UTF-8's is dropped once from bytes, and refused in decoded text.
    b"\xef\xbb\xbf\xef\xbb\xbf[1]", b"\xef\xbb\xbf\xff", b"\xef\xbb\xbf \xef\xbb\xbf",
    # UTF-16 and UTF-32, found by a byte order mark or by the zero bytes of ASCII text.
    b"\xff\xfe", b"\xfe\xff", b"\xff\xfe\x00\x00", b"\x00\x00\xfe\xff",
    WIDE_TEXT.encode("utf-16"), WIDE_TEXT.encode("utf-16-le"), WIDE_TEXT.encode("utf-16-be"),
    b"\xfe\xff" + WIDE_TEXT.encode("utf-16-be"),
    WIDE_TEXT.encode("utf-32"), WIDE_TEXT.encode("utf-32-le"), WIDE_TEXT.encode("utf-32-be"),
    b"\x00\x00\xfe\xff" + WIDE_TEXT.encode("utf-32-be"),
    "1".encode("utf-16-le"), "1".encode("utf-16-be"), b"1\x00\x00", b"\x001\x00",
    '[1, "\u00e9", x]'.encode("utf-16-le"), '{"a":\n "\U0001F600" x}'.encode("utf-32-be"),
    '"a\x00b"'.encode("utf-16"), "\ufeff[1]".encode("utf-16"), "\ufeff[1]".encode("utf-32-le"),
    "[1, 2]".encode("utf-16-le") + "[".encode("utf-16-le") * 2,
    # Cut last units and numbers past Unicode: decoding errors, the first one met.
    "[1]".encode("utf-16-le") + b"x", b"\xff\xfe" + "[1]".encode("utf-16-le") + b"\x00",
    "[1]".encode("utf-32-le") + b"x", "[1]".encode("utf-32-be") + b"\x00\x00",
    b"\xff\xfe\x00\x00" + "[1]".encode("utf-32-le") + b"\x00\x00\x00",
    b"[\x00\x00\x00\x00\x00\x11\x00]\x00\x00\x00", b"\x00\x00\x00[\xff\xff\xff\xff\x00\x00\x00]\x00",
    b"[\x00\x00\x00\x00\x00\x11\x00]\x00",
    # Surrogates: where Python reads them as characters, outside texts they are no value.
    b'\xff\xfe[\x00\x00\xd8]\x00', b'[\x00\x00\xdc]\x00', b"\xff\xfe\x00\xd8", b'\x00[\xd8\x00\x00]',
    b"\xff\xfe\x00\xd8x", b'[\x00\x00\x00\x00\xd8\x00\x00]\x00\x00\x00',
    '"\U0001F600"'.encode("utf-16-le"), '"\U0001F600"'.encode("utf-16-be"),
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
    b'\xff\xfe"\x00\x00\xd8"\x00': ({"error": True}, "a lone surrogate cannot be held in UTF-8 text"),
    b'"\x00\x00\xdc\x00\xd8"\x00': ({"error": True}, "a lone surrogate cannot be held in UTF-8 text"),
    b'\x00"\xd8\x3d\x00x\x00"': ({"error": True}, "a lone surrogate cannot be held in UTF-8 text"),
    b'\xfe\xff\x00[\x00"\xd8\x00\x00"\x00]': ({"error": True}, "a lone surrogate cannot be held in UTF-8 text"),
    "\"\\ud800\"".encode("utf-16-le"): ({"error": True}, "a lone surrogate cannot be held in UTF-8 text"),
    b'"\x00\x00\x00\x3d\xd8\x00\x00\x00\xde\x00\x00"\x00\x00\x00':
        ({"error": True}, "a lone surrogate cannot be held in UTF-8 text"),
}


def python_result(data):
    """json.loads of `data`, bytes or str."""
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
    out["encoding"] = json.detect_encoding(data)
    out["python"] = python_result(data)
    try:
        out["python_text"] = python_result(data.decode("utf-8"))
    except UnicodeDecodeError:
        pass
    if data in DEVIATIONS:
        out["ours"], out["why"] = DEVIATIONS[data]
    return out


def main():
    rows = [row(c) for c in CASES] + [row(c) for c in DEVIATIONS]
    json.dump(rows, sys.stdout, indent=1, ensure_ascii=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
