// The structured pass against a plain model of its token rules.
//
// The parser keeps open items as compact records and their text as offsets into the snippet,
// sizes its buffers from a scan of the markup and gives memory back as items close. The model
// below does none of that: a vector of text pieces per open item, joined and normalised with
// plain loops. Both get the same tokens and must emit the same lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "patcher_client/notes/html_tokenizer.hpp"
#include "patcher_client/notes/markup.hpp"

namespace patcher::notes {

void PrintTo(const PatchNotesLine& line, std::ostream* os);  // in markup_test.cpp

namespace detail {
namespace {

using Lines = std::vector<PatchNotesLine>;

std::string model_normalize(std::string_view raw) {
    const std::string text = resolve_character_references(raw);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] == '\r' ? '\n' : text[i];
        const bool blank = c == ' ' || c == '\t';
        if (blank && !out.empty() && out.back() == ' ' && i > 0 &&
            (text[i - 1] == ' ' || text[i - 1] == '\t'))
            continue;
        if (c == '\n' && out.size() >= 2 && out.ends_with("\n\n")) continue;
        out += blank ? ' ' : c;
    }
    return std::string(trim_white_space(out));
}

std::string lower(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Every line in document order of its start: a text line where it is flushed, a bullet where
// its item opens. A bullet's text is filled in when its item closes; one left empty is no line.
struct ModelLine {
    std::string kind;
    int depth = 0;
    std::string text;
};

struct ModelParser {
    std::size_t lists = 0;
    std::string text;
    struct Item {
        std::size_t line;  // index in all
        std::vector<std::string> pieces;
    };
    std::vector<Item> items;
    std::vector<ModelLine> all;
    Lines lines;

    void flush() {
        std::string line = model_normalize(text);
        text.clear();
        if (!line.empty()) all.push_back({"text", 0, std::move(line)});
    }
    void open_item() {
        all.push_back({"bullet", lists == 0 ? 0 : static_cast<int>(lists - 1), {}});
        items.push_back({all.size() - 1, {}});
    }
    void close() {
        std::string joined;
        for (const auto& piece : items.back().pieces) joined += piece;
        all[items.back().line].text = model_normalize(joined);
        items.pop_back();
    }
    void line_end() {
        if (items.empty()) {
            flush();
        } else {
            items.back().pieces.emplace_back("\n");
        }
    }
    void start(std::string_view raw) {
        const std::string tag = lower(raw);
        if (tag == "ul" || tag == "ol") {
            ++lists;
        } else if (tag == "li") {
            flush();
            open_item();
        } else if (tag == "br" || is_paragraph(tag)) {
            line_end();
        }
    }
    void end(std::string_view raw) {
        const std::string tag = lower(raw);
        if (is_paragraph(tag)) {
            line_end();
        } else if (tag == "li") {
            if (!items.empty()) close();
        } else if ((tag == "ul" || tag == "ol") && lists > 0) {
            --lists;
        }
    }
    void data(std::string_view piece) {
        if (piece.empty()) return;
        if (items.empty()) {
            text += piece;
        } else {
            items.back().pieces.emplace_back(piece);
        }
    }
    void finish() {
        while (!items.empty()) close();
        flush();
        for (ModelLine& line : all) {
            if (!line.text.empty()) lines.emplace_back(line.kind, line.depth, std::move(line.text));
        }
    }
    static bool is_paragraph(const std::string& tag) {
        return tag == "p" || tag == "div" || tag == "h1" || tag == "h2" || tag == "h3" ||
               tag == "h4" || tag == "h5" || tag == "h6";
    }
};

// Feeds the tokens of snippet to a parser made for it and to the model; false when the
// tokenizer reported an error.
bool run_both(const std::string& snippet, PatchNotesHtmlParser& parser, ModelParser& model) {
    const bool ok = tokenize_html(snippet, [&](const HtmlToken& token) {
        switch (token.kind) {
            case HtmlTokenKind::start_tag:
                parser.handle_starttag(token.value);
                model.start(token.value);
                break;
            case HtmlTokenKind::end_tag:
                parser.handle_endtag(token.value);
                model.end(token.value);
                break;
            case HtmlTokenKind::text:
                parser.handle_data(token.value);
                model.data(token.value);
                break;
        }
    });
    parser.finish();
    model.finish();
    return ok;
}

TEST(PatchNotesHtmlParserModel, EmitsTheModelsLinesOnMixedMarkup) {
    const std::string_view fragments[] = {
        "<ul>",     "</ul>",     "<ol>",      "</OL>",    "<li>",     "<LI class=x>",
        "</li>",    "<li/>",     "<br>",      "<br/>",    "</br>",    "<p>",
        "</p>",     "<div>",     "</div>",    "<b>",      "</b>",     "A",
        "B c",      " ",         "\t\t",      "\r\n",     "\n\n\n",   "&nbsp;",
        "&amp;",    "&amp;lt;",  "&notit;",   "&#x41;",   "&nGt;",    "&",
        "<script>", "x&amp;y",   "</script>", "<!--",     "-->",      "<![CDATA[",
        "]]>",      "<",         "\u3000",    "\u00A0",   "\xC2",     "<a title='<li>'>",
        "- ",       "&#13;",     "<style>",   "</style>", "&#x2003;", "word ",
        "<h2>",     "</h2>",     "<H1 id=t>", "</h6>",    "<h7>",     "</h0>",
        "<hr>",     "<li></li>",
    };
    std::uint32_t state = 20240611;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int round = 0; round < 4000; ++round) {
        // Mostly short snippets; every fiftieth long enough for buffers of many kilobytes.
        const int length = round % 50 == 0 ? 20'000 : 1 + static_cast<int>(next() % 40);
        std::string snippet;
        for (int i = 0; i < length; ++i) snippet += fragments[next() % std::size(fragments)];
        SCOPED_TRACE(snippet.substr(0, 300));

        PatchNotesHtmlParser parser(snippet);
        ModelParser model;
        const bool ok = run_both(snippet, parser, model);
        ASSERT_EQ(parser.lines, model.lines);
        if (ok && !model.lines.empty()) {
            ASSERT_EQ(parse_patch_notes_snippet(snippet), model.lines);
        }
    }
}

TEST(PatchNotesHtmlParserModel, HoldsThousandsOfOpenItemsWithSplitText) {
    // Every item open to the end, its text split by other tags and references: what the
    // parser keeps per item grows with the input, then shrinks item by item as they close.
    const struct {
        const char* name;
        std::string_view unit;
        std::string_view closing;
    } shapes[] = {
        {"nested lists", "<ul><li>Fixed a crash when opening the map", "</li></ul>"},
        {"unclosed items", "<li>Rebalanced the archer's <b>long shot</b> damage ", ""},
        {"references and breaks", "<li>x&amp;y<br>caf&eacute;<p>\tz</p>", ""},
        {"nested, text after the inner list", "<ol><li>a<ul><li>b</li></ul>c&lt;", "</ol>"},
        {"headings and empty items between", "<li><h3>x</h3><ul><li></li><li>&nbsp;", ""},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::string snippet;
        for (int i = 0; i < 30'000; ++i) snippet += shape.unit;
        for (int i = 0; i < 30'000; ++i) snippet += shape.closing;
        PatchNotesHtmlParser parser(snippet);
        ModelParser model;
        EXPECT_TRUE(run_both(snippet, parser, model));
        EXPECT_EQ(parser.lines.size(), model.lines.size());
        EXPECT_TRUE(parser.lines == model.lines);  // no dump of 30,000 lines on failure
    }
}

TEST(ParsePatchNotesSnippet, HandsBackNoMoreRoomThanItsLinesNeed) {
    // The line vector is sized from the markup before parsing; markup with many line-ending
    // tags and few lines must not leave the caller holding room for thousands of lines.
    const struct {
        const char* name;
        std::string_view unit;
        std::size_t lines;  // with the paragraph in front
    } shapes[] = {
        {"items with text", "<li>x</li>", 20'001},
        {"empty items", "<li></li>", 1},
        {"line breaks without text", "<br><p></p><div></div>", 1},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::string snippet = "<p>first</p>";
        for (int i = 0; i < 20'000; ++i) snippet += shape.unit;
        const Lines lines = parse_patch_notes_snippet(snippet);
        EXPECT_EQ(lines.size(), shape.lines);
        EXPECT_LE(lines.capacity(), lines.size() + 1024);
    }
}

TEST(PatchNotesHtmlParserModel, TakesTextFromAnywhereWhenDrivenDirectly) {
    // A parser made for a snippet may still be given text from elsewhere, or pieces of the
    // snippet out of order; every piece must count as given.
    const std::string snippet = "abcdef";
    const std::string_view view = snippet;
    const std::string elsewhere = " ghi";
    PatchNotesHtmlParser parser(snippet);
    parser.handle_starttag("li");
    parser.handle_data(view.substr(3, 3));  // "def"
    parser.handle_data(view.substr(0, 3));  // "abc", before the piece just given
    parser.handle_data(elsewhere);
    parser.handle_starttag("li");
    parser.handle_data(view.substr(1, 2));  // "bc", behind the enclosing item's pieces
    parser.handle_endtag("li");
    parser.handle_data(view.substr(4, 2));  // "ef"
    parser.finish();
    EXPECT_EQ(parser.lines, (Lines{{"bullet", 0, "defabc ghief"}, {"bullet", 0, "bc"}}));
}

}  // namespace
}  // namespace detail
}  // namespace patcher::notes
