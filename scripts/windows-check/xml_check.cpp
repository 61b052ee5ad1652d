// libxml2: the declared encodings a feed may use, read without iconv.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlversion.h>

#include <cstdio>
#include <string>

namespace {

// Checks that libxml2 decodes a set of encodings by itself. Each case in main holds a small
// document as raw bytes and the UTF-8 text its root element should yield. text_of_root parses the
// bytes and returns that text, or "(not parsed)", which matches no expected value and so counts as
// a failure. The exit status is 1 if a case failed.
std::string text_of_root(const std::string& body) {
    xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return "(not parsed)";
    xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(doc));
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    xmlFreeDoc(doc);
    return text;
}

std::string utf16le(const std::u16string& text) {
    // The mark FF FE tells the parser the byte order, which the name "UTF-16" leaves open. The low
    // byte of each unit follows first: U+20AC becomes AC 20.
    std::string bytes = "\xff\xfe";
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xff);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

}  // namespace

int main() {
    xmlInitParser();
    std::printf("libxml2 %s\n", LIBXML_DOTTED_VERSION);
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // UTF-8
    };
    // The euro sign shows that the right table was used: it is byte 80 in windows-1252 and A4 in
    // ISO-8859-15, yet both must give E2 82 AC.
    const Case cases[] = {
        {"UTF-8", "<t>caf\xc3\xa9</t>", "caf\xc3\xa9"},
        {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t>caf\xe9</t>",
         "caf\xc3\xa9"},
        {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><t>\x80 caf\xe9</t>",
         "\xe2\x82\xac caf\xc3\xa9"},
        {"ISO-8859-15", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><t>\xa4</t>",
         "\xe2\x82\xac"},
        {"KOI8-R", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><t>\xc4\xc1</t>",
         "\xd0\xb4\xd0\xb0"},
        {"Shift_JIS", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><t>\x82\xa0</t>",
         "\xe3\x81\x82"},
        {"UTF-16", utf16le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><t>\u00e9\u20ac</t>"),
         "\xc3\xa9\xe2\x82\xac"},
    };
    int failures = 0;
    for (const Case& c : cases) {
        const std::string got = text_of_root(c.body);
        const bool ok = got == c.expected;
        std::printf("  %-12s %s\n", c.name, ok ? "ok" : ("wrong: " + got).c_str());
        if (!ok) ++failures;
    }
    xmlCleanupParser();
    return failures == 0 ? 0 : 1;
}
