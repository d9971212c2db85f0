#!/usr/bin/env python3
"""Writes expat_cases.json: what Python 3.11's pyexpat (over Debian's libexpat 2.5) makes of each
document, given as bytes to a parser made with no encoding ("auto") and to one told "UTF-8".

Run by hand (python3 make_table.py > expat_cases.json) after a change of the cases; the tests only
read the committed table. Rows whose input is not printable ASCII carry it as "input_hex".

"python" is {"error": libexpat's message} or what was read: the root's name, its character data in
document order, and every attribute as written (specified ones only, as pugixml keeps them).
A row with "ours" is a document our loader deliberately treats otherwise ("why" says why); "ours"
then holds {"error": message}.
"""
import json
import pyexpat
import sys

U16 = "utf-16-le"


def u16le(text, bom=True):
    return (b"\xff\xfe" if bom else b"") + text.encode(U16)


def u16be(text, bom=True):
    return (b"\xfe\xff" if bom else b"") + text.encode("utf-16-be")


LAUGHS = (b'<!DOCTYPE r [<!ENTITY a0 "lol">'
          + b"".join(b'<!ENTITY a%d "%s">' % (i, (b"&a%d;" % (i - 1)) * 10) for i in range(1, 10))
          + b"]><r>&a9;</r>")

# A long comment lets entities expand far before libexpat's amplification bound (a hundredfold the
# document) is met: a default of ten million bytes from 124 KB.
AMPLIFIED = (b"<!--" + b"c" * 120000 + b'--><!DOCTYPE r [<!ENTITY a "' + b"x" * 1000 + b'"><!ENTITY b "'
             + b"&a;" * 10 + b'"><!ATTLIST r v CDATA "' + b"&b;" * 1000 + b'">]><r/>')

CASES = [
    # Ordinary documents.
    b"<r/>",
    b'<?xml version="1.0" encoding="UTF-8"?>\n<repomd xmlns="http://linux.duke.edu/metadata/repo" '
    b'xmlns:rpm="http://linux.duke.edu/metadata/rpm"><revision>1</revision><data type="primary">'
    b'<location href="repodata/p.xml.gz"/><size>12</size></data></repomd>\n',
    b"<?xml version='1.0'?>\n<methodResponse><params><param><value><string>x &amp; y</string></value>"
    b"</param></params></methodResponse>",
    b'<r a="&lt;&amp;&#65;&#x42;&quot;&apos;">x &gt; &#x4e2d;&#128512;<![CDATA[&x; <y>]]></r>',
    b"<!DOCTYPE r><?pi x?><!-- c --><r><c/> <d>t</d></r>\n<!-- after -->\n<?after?>",
    b'<r a="1\r\n2\t3" b="&#10;&#13;&#9;">a\r\nb\rc</r>',
    "<é a·b=\"1\"><中/><r-x.y_z:w/></é>".encode(),
    "<r>\ufffd\U0001F600\u00a0</r>".encode(),
    b"\xef\xbb\xbf<r>x</r>",
    b'<?xml version="1.0" standalone="yes"?><r/>',
    b'<?xml  version = "1.0"  encoding = "utf-8" ?><r/>',
    b'<?xml-stylesheet href="a.xsl"?><r/>',
    b'<!DOCTYPE r [<!ELEMENT r (#PCDATA)><!ATTLIST r a CDATA "default">]><r>x</r>',
    b'<!DOCTYPE r [<!ENTITY e "x">]><r/>',
    b'<!DOCTYPE r SYSTEM "http://example.invalid/r.dtd"><r/>',
    b'<!DOCTYPE r PUBLIC "-//X//DTD X//EN" "r.dtd" [<!-- ] --><?pi ]?>]><r/>',
    b"<r><!-- a-b - c --></r>",
    b"<r>]] ]> ]]&gt;</r>",
    b'<r a="]]>"/>',
    b'<r xmlns:a="urn:a"><a:b a:c="1"/></r>',
    b"<r>&#xFFFD;&#x10FFFF;</r>",
    # The declared encoding: UTF-8, UTF-16, ISO-8859-1 and US-ASCII are libexpat's own.
    b'<?xml version="1.0" encoding="ISO-8859-1"?><r a="\xe9">\xe9\xff\x85</r>',
    b"<?xml version='1.0' encoding='iso-8859-1'?><r>\xe9</r>",
    b'\xef\xbb\xbf<?xml version="1.0" encoding="ISO-8859-1"?><r>\xe9</r>',
    b'<?xml version="1.0" encoding="US-ASCII"?><r>plain</r>',
    b'<?xml version="1.0" encoding="US-ASCII"?><r>\xc3\xa9</r>',
    b'<?xml version="1.0" encoding="US-ASCII"?><r>\xe9</r>',
    b'<?xml version="1.0" encoding="UTF-8"?><r>\xe9</r>',
    b'<?xml version="1.0" encoding="UTF-16"?><r/>',
    b'<?xml version="1.0" encoding="UTF-16LE"?><r/>',
    u16le('<?xml version="1.0" encoding="UTF-16"?><r a="é">中\U0001F600</r>'),
    u16be('<?xml version="1.0" encoding="UTF-16"?><r>é</r>'),
    u16le('<?xml version="1.0" encoding="UTF-8"?><r/>'),
    u16le('<?xml version="1.0" encoding="ISO-8859-1"?><r/>'),
    u16be('<?xml version="1.0" encoding="UTF-16LE"?><r/>'),
    u16le("<r>é</r>", bom=False),
    u16be('<?xml version="1.0"?><r>é</r>', bom=False),
    u16le("<r/>") + b"\n",
    u16le("<r>") + b"\x00\xd8" + "</r>".encode(U16),
    u16le("<r>\x01</r>"),
    b'<?xml version="1.0" encoding="windows-1252"?><r>\x80</r>',
    b'<?xml version="1.0" encoding="KOI8-R"?><r>\xc1</r>',
    b'<?xml version="1.0" encoding="latin1"?><r>\xe9</r>',
    b'<?xml version="1.0" encoding="x-no-such"?><r/>',
    b'<?xml version="1.0" encoding="Shift_JIS"?><r/>',
    b'<?xml version="1.0" encoding="UTF-32"?><r/>',
    b'<?xml version="1.0" encoding=""?><r/>',
    # Malformed, misplaced or repeated declarations.
    b'<?xml version="1.0"?><?xml version="1.0"?><r/>',
    b' <?xml version="1.0"?><r/>',
    b'<!-- c --><?xml version="1.0"?><r/>',
    b'<r><?xml version="1.0"?></r>',
    b'<r/><?xml version="1.0"?>',
    b'<?xml encoding="UTF-8"?><r/>',
    b'<?xml version="1.0" standalone="maybe"?><r/>',
    b'<?xml version="1.0" encoding="UTF-8" version="1.0"?><r/>',
    b'<?xml standalone="yes" version="1.0"?><r/>',
    b"<?xml version=1.0?><r/>",
    b'<?xml version="1.0"<r/>',
    b'<?XML version="1.0"?><r/>',
    b"<?xml?><r/>",
    # Bytes that are not UTF-8, surrogates, U+FFFE and U+FFFF.
    b"<r>\xff</r>",
    b"<r>\xc3</r>",
    b"<r>\xc0\xaf</r>",
    b"<r>\xed\xa0\x80</r>",
    b"<r>\xf4\x90\x80\x80</r>",
    b'<r a="\xff"/>',
    b"<r><!-- \xff --></r>",
    b"<?pi \xff?><r/>",
    b"<r>\xef\xbf\xbe</r>",
    b"<r>\xef\xbf\xbf</r>",
    b'<r a="\xef\xbf\xbf"/>',
    b"<r><![CDATA[\xef\xbf\xbe]]></r>",
    b"<r>&#xFFFE;</r>",
    b"<r>&#xD800;</r>",
    b"<r>\x01</r>",
    b"<r>\x00</r>",
    b"<r/>\x00",
    # DOCTYPE after the root, repeated, or with a malformed internal subset.
    b"<r/><!DOCTYPE r>",
    b"<r><!DOCTYPE r></r>",
    b"<!DOCTYPE r><!DOCTYPE r><r/>",
    b"<!DOCTYPE r [<!ELEMENT>]><r/>",
    b"<!DOCTYPE r [ junk ]><r/>",
    b'<!DOCTYPE r [<!ENTITY e "x">]<r/>',
    b'<!DOCTYPE r [<!ENTITY e "x>]><r/>',
    b'<!DOCTYPE r [<!ATTLIST r a CDATA>]><r/>',
    b"<!DOCTYPE r [<!-- -- -->]><r/>",
    b"<!DOCTYPE 1r><r/>",
    # Entities: none of the document's own reaches the tree, none is fetched.
    b'<!DOCTYPE r [<!ENTITY e "x">]><r>&e;</r>',
    b'<!DOCTYPE r [<!ENTITY e "x">]><r a="&e;"/>',
    b'<!DOCTYPE r SYSTEM "r.dtd"><r>&e;</r>',
    b'<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]><r>&e;</r>',
    b'<!DOCTYPE r [<!ENTITY a "&b;"><!ENTITY b "&a;">]><r>&a;</r>',
    b'<!DOCTYPE r [<!ENTITY e "<a>">]><r>&e;</r>',
    b'<!DOCTYPE r [<!ENTITY % p "<!ENTITY e \'x\'>"> %p;]><r/>',
    LAUGHS,
    AMPLIFIED,
    b"<r>&nbsp;</r>",
    b"<r>&1a;</r>",
    b"<r>a & b</r>",
    b"<r>&amp</r>",
    # "--" in comments.
    b"<r><!-----></r>",
    b"<r><!-- a -- b --></r>",
    b"<r><!-- a ---></r>",
    b"<!-- -- --><r/>",
    b"<r/><!-- -- -->",
    # "]]>" in text.
    b"<r>]]></r>",
    b"<r>a]]>b</r>",
    b"<r><![CDATA[a]]>]]></r>",
    # Characters that are not name characters.
    b"<1r/>",
    b"<-r/>",
    b'<r 1a="x"/>',
    "<r·/>".encode(),
    "<·r/>".encode(),
    "<r a\u00a0=\"1\"/>".encode(),
    "<r\u200b/>".encode(),
    "<r></r\u00a0>".encode(),
    b"<?1pi x?><r/>",
    b"<r><a!/></r>",
    # What pugixml alone let pass before.
    b'<r a="1" a="2"/>',
    b'<r a="<"/>',
    b"<r/>x",
    b"<r/>>",
    b"<r/><",
    b"x<r/>",
    b"",
    b"<!-- c -->",
    b"<r>",
    b"<r><a></r>",
    b"<r/><r/>",
]

# Documents read otherwise on purpose: (modes, ours, why).
UNKNOWN = {"error": "unknown encoding"}
OWN_ENTITY = {"error": "undefined entity"}
DEVIATIONS = {
    b'<?xml version="1.0" encoding="windows-1252"?><r>\x80</r>':
        (["auto"], UNKNOWN, "Python reads it through its own codecs; libexpat knows no such encoding"),
    b'<?xml version="1.0" encoding="KOI8-R"?><r>\xc1</r>':
        (["auto"], UNKNOWN, "Python reads it through its own codecs; libexpat knows no such encoding"),
    b'<?xml version="1.0" encoding="latin1"?><r>\xe9</r>':
        (["auto"], UNKNOWN, "Python reads it through its own codecs; libexpat knows no such encoding"),
    b'<?xml version="1.0" encoding="x-no-such"?><r/>':
        (["auto"], UNKNOWN, "Python raises its own LookupError"),
    b'<?xml version="1.0" encoding="Shift_JIS"?><r/>':
        (["auto"], UNKNOWN, "Python raises its own ValueError for a multi-byte codec"),
    b'<?xml version="1.0" encoding="UTF-32"?><r/>':
        (["auto"], UNKNOWN, "Python raises its own ValueError for a multi-byte codec"),
    b'<!DOCTYPE r [<!ENTITY e "x">]><r>&e;</r>':
        (None, OWN_ENTITY, "no entity of the document's own is expanded"),
    b'<!DOCTYPE r [<!ENTITY e "x">]><r a="&e;"/>':
        (None, OWN_ENTITY, "no entity of the document's own is expanded"),
    b'<!DOCTYPE r SYSTEM "r.dtd"><r>&e;</r>':
        (None, OWN_ENTITY, "an external DTD is never read, so the entity stays undefined"),
    b'<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]><r>&e;</r>':
        (None, OWN_ENTITY, "an external entity is never read"),
}


def python_result(data, mode):
    p = pyexpat.ParserCreate("UTF-8" if mode == "utf-8" else None)
    p.ordered_attributes = True
    p.specified_attributes = True
    root, text, attributes = [], [], []

    def start(name, attrs):
        if not root:
            root.append(name)
        attributes.extend(attrs)

    p.StartElementHandler = start
    p.CharacterDataHandler = text.append
    try:
        p.Parse(data, True)
    except pyexpat.ExpatError as e:
        return {"error": pyexpat.ErrorString(e.code)}
    except (LookupError, ValueError) as e:
        return {"error": "%s: %s" % (type(e).__name__, e)}
    return {"root": root[0], "text": "".join(text), "attributes": attributes}


def row(data, mode):
    out = {}
    if all(0x20 <= b < 0x7F or b in b"\t\n\r" for b in data):
        out["input"] = data.decode()
    else:
        out["input_hex"] = data.hex()
    out["mode"] = mode
    out["python"] = python_result(data, mode)
    if data in DEVIATIONS:
        modes, ours, why = DEVIATIONS[data]
        if modes is None or mode in modes:
            out["ours"], out["why"] = ours, why
    return out


def main():
    rows = [row(c, mode) for c in CASES for mode in ("auto", "utf-8")]
    json.dump(rows, sys.stdout, indent=1, ensure_ascii=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
