// Feed documents built to exhaust the reader: entity expansion, external entities, deep
// nesting. Each gives entries of bounded size or one parse failure, reads no file and makes no
// request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "patcher_client/notes/feed.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using patcher::notes::FeedError;
using patcher::notes::PatchNotesEntry;
using patcher::notes::detail::parse_patch_notes_feed;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string entity_ladder(int levels, int references, const std::string& text) {
    std::string declarations = "<!ENTITY e0 \"" + text + "\">";
    for (int level = 1; level <= levels; ++level) {
        declarations += "<!ENTITY e" + std::to_string(level) + " \"";
        for (int i = 0; i < references; ++i) declarations += "&e" + std::to_string(level - 1) + ";";
        declarations += "\">";
    }
    return "<!DOCTYPE rss [" + declarations + "]>";
}

std::string rss_item(const std::string& inside) {
    return "<rss><channel><item>" + inside + "</item></channel></rss>";
}

std::size_t text_size(const PatchNotesEntry& entry) {
    std::size_t size = entry.title().size() + entry.date().size();
    for (const auto& line : entry.lines()) size += line.text().size();
    return size;
}

struct BombCase {
    const char* name;
    std::string document;
};

// However the text is multiplied, what comes out stays within the parser's limit for one text
// node (10,000,000 bytes), or the document is refused as a parse failure.
TEST(HostileFeed, EntityExpansionStaysBounded) {
    const std::string one_mb(1'000'000, 'x');
    std::string refs_10k;
    for (int i = 0; i < 10'000; ++i) refs_10k += "&e0;";
    const BombCase cases[] = {
        // The parser itself refuses nested multiplication.
        {"billion_laughs_in_the_body",
         entity_ladder(9, 10, "lol") + rss_item("<description>&e9;</description>")},
        // One entity of 1 MB referenced 10,000 times: 10 GB if every reference were copied.
        {"one_large_entity_referenced_often_in_the_title",
         "<!DOCTYPE rss [<!ENTITY e0 \"" + one_mb + "\">]>" +
             rss_item("<title>" + refs_10k + "</title>")},
        // The same spread over the three fields of five items.
        {"spread_over_fields_and_items",
         "<!DOCTYPE rss [<!ENTITY e0 \"" + std::string(100'000, 'y') + "\">]><rss><channel>" +
             [&] {
                 std::string items;
                 for (int i = 0; i < 5; ++i) {
                     items += "<item><title>" + refs_10k.substr(0, 400) + "</title><pubDate>" +
                              refs_10k.substr(0, 400) + "</pubDate><description>" +
                              refs_10k.substr(0, 400) + "</description></item>";
                 }
                 return items;
             }() +
             "</channel></rss>"},
    };
    for (const BombCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            std::size_t total = 0;
            for (const auto& entry : parse_patch_notes_feed(c.document, 5))
                total += text_size(entry);
            EXPECT_LE(total, 10'000'000u + 2 * c.document.size());
        } catch (const FeedError& e) {
            EXPECT_THAT(e.what(), StartsWith("Failed to parse patch notes feed: "));
            EXPECT_THAT(std::string(e.what()), Not(HasSubstr("\n")));
        }
    }
}

TEST(HostileFeed, ModestEntityUseIsStillResolved) {
    std::string refs;
    for (int i = 0; i < 1000; ++i) refs += "&e0;";
    const auto entries = parse_patch_notes_feed(
        "<!DOCTYPE rss [<!ENTITY e0 \"0123456789\">]>" + rss_item("<title>" + refs + "</title>"),
        5);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title().size(), 10'000u);
}

TEST(HostileFeed, ExpansionBeyondTheLimitNamesTheFaultAndLine) {
    std::string refs;
    for (int i = 0; i < 101; ++i) refs += "&e0;";
    const std::string document = "<!DOCTYPE rss [<!ENTITY e0 \"" + std::string(100'000, 'z') +
                                 "\">]>\n<rss><channel>\n<item><title>" + refs +
                                 "</title></item></channel></rss>";
    try {
        parse_patch_notes_feed(document, 5);
        FAIL() << "the document was accepted";
    } catch (const FeedError& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to parse patch notes feed: Entity references expand to more than "
                     "10000000 bytes: line 3");
    }
}

// Entities whose text lives in a file or behind a URL, and documents that point at an external
// DTD: nothing is read, whatever the form. (The network form is covered against a live server
// in feed_test.cpp; here every URL points at a port where nothing listens.)
TEST(HostileFeed, ExternalEntitiesReadNoFile) {
    const patcher::test::TempDir dir;
    const auto secret = dir.write("secret.txt", "TOP-SECRET-CONTENT");
    const auto dtd = dir.write("secret.dtd", "<!ENTITY leak \"TOP-SECRET-CONTENT\">");
    const std::string file = "file://" + secret.string();
    const std::string documents[] = {
        "<!DOCTYPE rss [<!ENTITY x SYSTEM \"" + file + "\">]>" +
            rss_item("<title>&x;</title><description>&x;</description>"),
        "<!DOCTYPE rss [<!ENTITY x SYSTEM \"" + secret.string() + "\">]>" +
            rss_item("<title>A&x;</title>"),
        "<!DOCTYPE rss [<!ENTITY % p SYSTEM \"" + dtd.string() + "\"> %p;]>" +
            rss_item("<title>A&leak;</title>"),
        "<!DOCTYPE rss SYSTEM \"" + dtd.string() + "\">" + rss_item("<title>A&leak;</title>"),
        "<!DOCTYPE rss [<!ENTITY x PUBLIC \"-//X//Y\" \"" + file + "\">]>" +
            rss_item("<title>A&x;</title>"),
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"http://127.0.0.1:1/x\">]>" +
            rss_item("<title>A&x;</title>"),
        rss_item("<title xmlns:xi=\"http://www.w3.org/2001/XInclude\">A<xi:include href=\"" + file +
                 "\" parse=\"text\"/></title><description>B</description>"),
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        try {
            for (const auto& entry : parse_patch_notes_feed(document, 5)) {
                EXPECT_THAT(entry.title(), Not(HasSubstr("SECRET")));
                for (const auto& line : entry.lines())
                    EXPECT_THAT(line.text(), Not(HasSubstr("SECRET")));
            }
        } catch (const FeedError& e) {
            EXPECT_THAT(e.what(), Not(HasSubstr("SECRET")));
        }
    }
}

TEST(HostileFeed, DeepNestingIsAParseFailure) {
    constexpr int DEPTH = 100'000;
    std::string nested;
    for (int i = 0; i < DEPTH; ++i) nested += "<a>";
    for (int i = 0; i < DEPTH; ++i) nested += "</a>";
    for (const std::string& document :
         {rss_item("<title>T</title><description>" + nested + "</description>"),
          "<rss><channel>" + nested + "</channel></rss>"}) {
        try {
            parse_patch_notes_feed(document, 5);
            FAIL() << "a document nested 100000 levels deep was accepted";
        } catch (const FeedError& e) {
            EXPECT_THAT(e.what(), StartsWith("Failed to parse patch notes feed: "));
        }
    }
}

}  // namespace
