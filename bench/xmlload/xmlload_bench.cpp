// Time of the strict XML loaders on a primary.xml laid out as createrepo_c writes it, against
// pugixml alone on the same bytes. Usage: xmlload_bench [megabytes] [runs] [file to write the
// document to]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../support/benchdir.hpp"
#include "tool/formats/xmlnodes.hpp"

namespace {

// About `megabytes` of package entries: names, versions, checksums, descriptions with escaped
// text, dependency lists and a few files each.
std::string primary_xml(double megabytes) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<metadata xmlns=\"http://linux.duke.edu/metadata/common\" xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\" "
        "packages=\"0\">\n";
    // A megabyte is 1024 * 1024 bytes here, so the default of 13 asks for 13631488.
    const size_t want = static_cast<size_t>(megabytes * 1024 * 1024);
    char buf[512];
    // Whole entries are added until the size is reached, so the document ends slightly above it; a
    // size of 0 leaves just the empty metadata element. Everything in an entry derives from i,
    // which makes the document the same in each run. For i = 7 the name is pkg7-libs, the version
    // 8.7.0 and the release 4.ov1.
    for (unsigned i = 0; out.size() < want; ++i) {
        const std::string name = "pkg" + std::to_string(i) + (i % 5 ? "-libs" : "-devel");
        const std::string ver = std::to_string(1 + i % 9) + "." + std::to_string(i % 31) + "." + std::to_string(i % 7);
        const std::string rel = std::to_string(1 + i % 4) + ".ov1";
        // Four values padded to 16 digits give 64 hex digits, the length of a SHA-256 in text.
        // They are only filler, not a digest of anything. The products may wrap, which is well
        // defined for unsigned numbers.
        std::snprintf(buf, sizeof buf, "%016x%016x%016x%016x", i * 2654435761u, i ^ 0x5bd1e995u, i * 40503u, ~i);
        const std::string sum = buf;
        // The entities stay escaped in these literals so that the parser has to decode them, as it
        // must in real descriptions.
        out += "<package type=\"rpm\">\n  <name>" + name +
               "</name>\n  <arch>x86_64</arch>\n  <version epoch=\"0\" ver=\"" + ver + "\" rel=\"" + rel +
               "\"/>\n  <checksum type=\"sha256\" pkgid=\"YES\">" + sum + "</checksum>\n  <summary>Runtime files for " +
               name + "</summary>\n  <description>The " + name +
               " package holds the shared libraries &amp; data files that programs using it need at run time.\n"
               "Install it when a program asks for &lt;" +
               name +
               "&gt; or one of its sonames.</description>\n"
               "  <packager>Build System &lt;build@example.org&gt;</packager>\n  <url>https://example.org/" +
               name +
               "</url>\n  <time file=\"1700000000\" build=\"1699990000\"/>\n"
               "  <size package=\"123456\" installed=\"456789\" archive=\"460000\"/>\n"
               "  <location href=\"Packages/" +
               name + "-" + ver + "-" + rel +
               ".x86_64.rpm\"/>\n  <format>\n"
               "    <rpm:license>MIT AND BSD-3-Clause</rpm:license>\n    <rpm:vendor>Example</rpm:vendor>\n"
               "    <rpm:group>Unspecified</rpm:group>\n    <rpm:buildhost>builder-" +
               std::to_string(i % 13) + ".example.org</rpm:buildhost>\n    <rpm:sourcerpm>" + name + "-" + ver + "-" +
               rel + ".src.rpm</rpm:sourcerpm>\n    <rpm:header-range start=\"4504\" end=\"" +
               std::to_string(20000 + i % 977) + "\"/>\n    <rpm:provides>\n      <rpm:entry name=\"" + name +
               "\" flags=\"EQ\" epoch=\"0\" ver=\"" + ver + "\" rel=\"" + rel + "\"/>\n      <rpm:entry name=\"lib" +
               name +
               ".so.1()(64bit)\"/>\n"
               "      <rpm:entry name=\"" +
               name + "(x86-64)\" flags=\"EQ\" epoch=\"0\" ver=\"" + ver + "\" rel=\"" + rel +
               "\"/>\n    </rpm:provides>\n    <rpm:requires>\n"
               "      <rpm:entry name=\"libc.so.6(GLIBC_2.34)(64bit)\"/>\n      <rpm:entry name=\"rtld(GNU_HASH)\"/>\n"
               "      <rpm:entry name=\"/bin/sh\" pre=\"1\"/>\n      <rpm:entry name=\"libz.so.1()(64bit)\"/>\n"
               "    </rpm:requires>\n    <file>/etc/" +
               name + ".conf</file>\n    <file>/usr/bin/" + name + "</file>\n  </format>\n</package>\n";
    }
    out += "</metadata>\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) try {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 13;
    // Must be at least 1, since the minimum and median are taken from a list with one time per
    // run.
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    const std::string doc = primary_xml(megabytes);
    // The temporary stream is closed at the end of the statement, so the file is written out
    // before any timing begins.
    if (argc > 3) std::ofstream(argv[3], std::ios::binary) << doc;
    std::printf("document: %zu bytes\n", doc.size());
    // parse_ws_pcdata keeps text made only of white space, so the indentation between elements
    // becomes nodes too and adds to the work of each way.
    const unsigned markuptree = pugi::parse_default | pugi::parse_ws_pcdata;
    // The generated document holds no comments or processing instructions, so these two flags add
    // no nodes to the tree here.
    const unsigned mirrorfetch = markuptree | pugi::parse_comments | pugi::parse_pi;
    struct Way {
        const char* name;
        unsigned flags;
        int kind;  // 0 pugixml alone, 1 load_xml, 2 load_xml_inplace
    } ways[] = {
        {"pugixml alone (load_buffer)", markuptree, 0},
        {"load_xml, mirrorfetch flags, auto", mirrorfetch, 1},
        {"load_xml_inplace, markuptree flags, utf8", markuptree, 2},
    };
    for (const Way& w : ways) {
        bench::Samples s;
        for (int r = 0; r < runs; ++r) {
            // Each run parses a fresh copy, made before the clock starts, because in-place parsing
            // with pugixml changes the buffer. The copy is declared ahead of the document so that
            // it is destroyed after it: a tree parsed in place keeps pointing into its buffer.
            std::string copy = doc;
            pugi::xml_document d;
            auto t0 = bench::Clock::now();
            if (w.kind == 0) {
                // load_buffer leaves its input alone and parses a private copy, so this baseline
                // includes the cost of that copy. A failed parse ends the benchmark at once with
                // status 1.
                if (!d.load_buffer(copy.data(), copy.size(), w.flags, pugi::encoding_utf8)) return 1;
            } else if (w.kind == 1) {
                // Unlike the other two ways, this one leaves the encoding to be detected, so its
                // time covers that as well.
                tool::load_xml(d, copy.data(), copy.size(), w.flags, pugi::encoding_auto);
            } else {
                tool::load_xml_inplace(d, copy.data(), copy.size(), w.flags, pugi::encoding_utf8);
            }
            // The time is taken while the document still exists, so freeing the tree and the copy
            // isn't counted.
            s.add(bench::seconds_since(t0));
        }
        std::printf("%-45s min %.1f ms  median %.1f ms\n", w.name, s.min() * 1000, s.median() * 1000);
    }
    return 0;
} catch (const std::exception& e) {
    // Exceptions thrown while building the document or by the loaders end up here, as the try
    // block spans the whole body of main.
    std::fprintf(stderr, "xmlload_bench: %s\n", e.what());
    return 1;
}
