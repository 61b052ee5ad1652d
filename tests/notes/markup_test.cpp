/*
 * Checks how patch-note HTML becomes text lines and bullets, by comparing small snippets with the
 * exact lines they must give. Table rows go through check(), which runs parse_patch_notes_snippet,
 * compares the result and then applies rules that hold for any input; generated mixes of fragments
 * are held to those rules alone. Two paths are covered: a structured pass that tracks open lists
 * and items, and a plainer fallback that strips tags and reads hyphens. normalize_ws,
 * clean_html_snippet and the parser's handlers are also called directly, which helps to place a
 * failure in one stage.
 */
#include "patcher_client/notes/markup.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace patcher::notes {

// GoogleTest finds this through argument-dependent lookup, so it has to stay outside the anonymous
// namespace below. Failed comparisons then show bullet(1, "B") as: bullet 1 "B". The text is
// written raw, so a line feed inside an item breaks the printed line.
void PrintTo(const PatchNotesLine& line, std::ostream* os) {
    *os << line.kind() << " " << line.depth() << " \"" << line.text() << "\"";
}

namespace detail {
namespace {

// Fixes the depth at 0, the one depth that expect_line_invariants accepts for a text line.
PatchNotesLine text(std::string t) {
    return {"text", 0, std::move(t)};
}
// Depth counts from zero: it is the number of lists open when the item starts, less one. An item
// with no list around it also gets 0, so `<li>A</li>` and `<ul><li>A</li></ul>` give the same
// bullet.
PatchNotesLine bullet(int depth, std::string t) {
    return {"bullet", depth, std::move(t)};
}

using Lines = std::vector<PatchNotesLine>;

// The snippet is a view, so it must point at storage that outlives the row; the tables use string
// literals.
struct SnippetCase {
    const char* name;
    std::string_view snippet;
    // An empty list is a real expectation: the snippet must give no line at all.
    Lines lines;
};

// What every line must be, whatever the input: "text" at depth 0 or "bullet" at depth >= 0,
// text not empty, trimmed, and never three line feeds in a row.
void expect_line_invariants(const Lines& lines) {
    for (const auto& line : lines) {
        // A snippet can give many lines, so the trace names the one that broke a rule.
        SCOPED_TRACE(::testing::PrintToString(line));
        EXPECT_TRUE(line.kind() == "text" || line.kind() == "bullet");
        EXPECT_GE(line.depth(), 0);
        if (line.kind() == "text") {
            EXPECT_EQ(line.depth(), 0);
        }
        EXPECT_FALSE(line.text().empty());
        // Comparing with a trimmed copy shows that another trim would change nothing, without
        // listing here which characters count as white space.
        EXPECT_EQ(trim_white_space(line.text()), line.text());
        // Two line feeds may stay, as in "B\n\nC" for two paragraphs inside one item. Line feeds
        // with a space between them are not a run.
        EXPECT_EQ(line.text().find("\n\n\n"), std::string::npos);
    }
}

// The invariants are checked on the parsed lines even when the comparison fails, and they also
// catch a row whose expected lines break the rules themselves.
void check(const SnippetCase& c) {
    SCOPED_TRACE(c.name);
    const Lines lines = parse_patch_notes_snippet(c.snippet);
    EXPECT_EQ(lines, c.lines);
    expect_line_invariants(lines);
}

TEST(ParsePatchNotesSnippet, WorkedExamples) {
    // Some results depend on state that outlives a tag. In `<ul><li>A<li>B</ul><p>C</p>` the end
    // of the list closes no item, so B is still open when the paragraph adds a line feed and C,
    // giving "B\nC". References are resolved in two rounds: `&amp;lt;` becomes `&lt;`, then `<`.
    const SnippetCase cases[] = {
        {"flat list", "<ul><li>A</li><li>B</li></ul>", {bullet(0, "A"), bullet(0, "B")}},
        {"a nested item comes after the item that holds it",
         "<ul><li>A<ul><li>B</li></ul></li></ul>",
         {bullet(0, "A"), bullet(1, "B")}},
        {"nested items follow the item that holds them",
         "<ul><li>A<ul><li>B</li><li>C</li></ul></li><li>D</li></ul>",
         {bullet(0, "A"), bullet(1, "B"), bullet(1, "C"), bullet(0, "D")}},
        {"three levels",
         "<ol><li>A<ol><li>B<ol><li>C</li></ol></li></ol></li></ol>",
         {bullet(0, "A"), bullet(1, "B"), bullet(2, "C")}},
        {"paragraphs and line break", "<p>A<br>B</p><p>C</p>", {text("A"), text("B"), text("C")}},
        {"line break inside an item", "<ul><li>A<br/>B</li></ul>", {bullet(0, "A\nB")}},
        {"paragraphs inside an item",
         "<ul><li>A</li><li><p>B</p><p>C</p></li></ul>",
         {bullet(0, "A"), bullet(0, "B\n\nC")}},
        {"text around a list", "A<ul><li>B</li></ul>C", {text("A"), bullet(0, "B"), text("C")}},
        {"text before the first item joins the text before the list",
         "A<ul>B<li>C</li></ul>",
         {text("AB"), bullet(0, "C")}},
        {"unclosed items keep document order and the last takes later paragraphs",
         "<ul><li>A<li>B</ul><p>C</p>",
         {bullet(0, "A"), bullet(0, "B\nC")}},
        {"plain text keeps its lines and hyphens", "A\n- B\n\n\n\nC", {text("A\n- B\n\nC")}},
        {"references resolved twice", "A &amp;lt; B", {text("A < B")}},
        {"tokenizer error falls back",
         "<ul><li>A</li><li>B</li></ul><![x[C]]>",
         {bullet(0, "A"), bullet(0, "B")}},
        {"unclosed script falls back", "<script>A", {text("A")}},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParsePatchNotesSnippet, EdgeCases) {
    // The fallback runs when the structured pass fails or finds nothing. `<ul><li></li></ul>`
    // finds nothing, so the fallback's "- " is trimmed to a bare hyphen, which is text and not a
    // bullet. With one good item beside a blank one, the structured result stands and no hyphen
    // appears. Likewise `<script>A` falls back and keeps A, while `A<script>B` already has a line
    // and loses B.
    const SnippetCase cases[] = {
        {"empty", "", {}},
        {"only white space", " \t\r\n\u00A0\u3000 ", {}},
        {"only tags", "<p></p><div><br></div><b></b>", {}},
        {"only a comment", "<!-- A -->", {}},
        {"item without a list", "<li>A</li>", {bullet(0, "A")}},
        {"upper-case tags", "<UL><LI>A</LI></UL>", {bullet(0, "A")}},
        {"list count never below zero", "</ul><ul><ul><li>A</li></ul></ul>", {bullet(1, "A")}},
        {"end li without an item", "</li>A</li>", {text("A")}},
        {"either end tag closes the innermost list", "<ul><ol></ul><li>A</li>", {bullet(0, "A")}},
        {"end br does nothing", "A</br>B", {text("AB")}},
        {"CDATA dropped", "<![CDATA[A]]>B", {text("B")}},
        {"CR LF between and inside paragraphs",
         "<p>A</p>\r\n<p>B\r\nC</p>",
         {text("A"), text("B\n\nC")}},
        {"no-break spaces kept inside", "<p>x&nbsp;&nbsp; y</p>", {text("x\u00A0\u00A0 y")}},
        {"unclosed script swallows the rest", "A<script>B", {text("A")}},
        {"script content is text", "<script>B</script>A", {text("BA")}},
        {"empty item falls back to a hyphen", "<ul><li></li></ul>", {text("-")}},
        {"blank item falls back to a hyphen", "<ul><li>&nbsp;</li></ul>", {text("-")}},
        {"structured result wins over a richer fallback",
         "<ul><li>A</li><li>&nbsp;</li></ul>",
         {bullet(0, "A")}},
        {"other tags do not separate text", "<b>A</b><i>B</i><h7>C</h7><hr>D", {text("ABCD")}},
        {"depth fixed when the item opens",
         "<ul><ul><li>A</ul></ul><li>B</li>",
         {bullet(1, "A"), bullet(0, "B")}},
        {"text on both sides of a nested list",
         "<ul><li>A<ul><li>B</li></ul>C</li></ul>",
         {bullet(0, "AC"), bullet(1, "B")}},
        {"closing a list leaves its items open", "<ul><li>A</ul>B", {bullet(0, "AB")}},
        {"div and p inside an item", "<li><div>A</div>B<p>C</li>", {bullet(0, "A\nB\nC")}},
        {"runs of line feeds capped at two", "<li>A<br><br><br><br>B</li>", {bullet(0, "A\n\nB")}},
        {"spaces and tabs collapsed", "<p>A \t  B</p>", {text("A B")}},
        {"text flushed by br outside items",
         "A<br>B<div>C</div>D",
         {text("A"), text("B"), text("C"), text("D")}},
        {"tags split across lines", "<p\nclass=\"x\">A</p\n>", {text("A")}},
        {"quoted > in an attribute", "<p title=\">\">A</p>", {text("A")}},
        {"unfinished tag at the end is text", "<p>A</p><p>B<b", {text("A"), text("B<b")}},
        {"unfinished comment at the end is text", "A<br><!-- B", {text("A"), text("<!-- B")}},
        {"lone < is text", "<p>1 < 2</p>", {text("1 < 2")}},
        {"reference split by a tag", "&amp;<b></b>lt;", {text("<")}},
    };
    for (const auto& c : cases) check(c);
}

// Here lines come from splitting the cleaned text at line feeds and trimming each piece. A piece
// that starts with a hyphen and a space is a bullet at depth 0; "-B" lacks the space and stays
// text. `<li class=x>` is not replaced by a hyphen, so its content is text too.
TEST(ParsePatchNotesSnippet, FallbackLines) {
    // An unknown marked section stops the structured pass, so these all go through the cleaner.
    const SnippetCase cases[] = {
        {"items become bullets",
         "<li>A</li><li> B </li><![x[]]>",
         {bullet(0, "A"), bullet(0, "B")}},
        {"lines kept apart, empty lines skipped", "A<br>\n\nB</p><![x[]]>", {text("A"), text("B")}},
        {"hyphen lines from the text are bullets too",
         "<![x[]]>\n- A\n-B\n -  C ",
         {bullet(0, "A"), text("-B"), bullet(0, "C")}},
        {"item with attributes leaves no hyphen", "<li class=x>A</li><![x[]]>", {text("A")}},
        {"upper-case tags leave no line feed", "A<BR>B<LI>C<![x[]]>", {text("ABC")}},
        {"no-break space after the hyphen", "<li>&nbsp;A</li><![x[]]>", {bullet(0, "A")}},
        {"nothing left", "<![x[]]>", {}},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParsePatchNotesSnippet, LinesHoldTheirInvariantsOnMixedMarkup) {
    // Deterministic mixes of the fragments that steer the state machine and the fallback.
    const std::string_view fragments[] = {
        "<ul>",     "</ul>",     "<ol>",   "</ol>",  "<li>",      "</li>",         "<br>",
        "<br/>",    "</br>",     "<p>",    "</p>",   "<div>",     "</div>",        "A",
        " ",        "\r\n",      "\n\n\n", "\t",     "&nbsp;",    "&amp;lt;",      "- ",
        "<script>", "</script>", "<!--",   "-->",    "<![CDATA[", "]]>",           "<![x[]]>",
        "<",        "\u3000",    "&#13;",  "&#x85;", "\xC2",      "<b class='>'>", "\u2028",
    };
    // A fixed seed gives the same snippets on each run, so a failure can be repeated.
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // The multiplier and the addend are both odd, so the lowest bit of the state just
        // alternates. Dropping the low eight bits keeps that pattern out of the remainders taken
        // below.
        return state >> 8;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string snippet;
        const int length = 1 + next() % 24;
        for (int i = 0; i < length; ++i) snippet += fragments[next() % std::size(fragments)];
        SCOPED_TRACE(snippet);
        // No expected lines exist for a random mix, so a wrong but well-formed result passes here;
        // the tables have to catch those.
        expect_line_invariants(parse_patch_notes_snippet(snippet));
        // A failed EXPECT does not end the loop. Stopping by hand reports one bad snippet instead
        // of thousands.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(ParsePatchNotesSnippet, HandlesDeepNestingAndManyOpenItems) {
    // Depths and counts far beyond any call stack: the state lives in vectors.
    constexpr int N = 100'000;
    std::string nested;
    // Nothing is closed, so all N items are still open at the end of the input and the item opened
    // in round i has depth i.
    for (int i = 0; i < N; ++i) nested += "<ul><li>x";
    const Lines deep = parse_patch_notes_snippet(nested);
    // This must be an ASSERT: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(deep.size(), static_cast<std::size_t>(N));
    EXPECT_EQ(deep.front(), bullet(0, "x"));
    EXPECT_EQ(deep.back(), bullet(N - 1, "x"));

    std::string open_items = "<ul>";
    // A single list holds all the items, so each has depth 0 although the earlier ones are still
    // open. The number in the text makes a swapped order visible.
    for (int i = 0; i < N; ++i) open_items += "<li>" + std::to_string(i);
    const Lines items = parse_patch_notes_snippet(open_items);
    ASSERT_EQ(items.size(), static_cast<std::size_t>(N));
    EXPECT_EQ(items.front(), bullet(0, "0"));  // document order
    EXPECT_EQ(items.back(), bullet(0, std::to_string(N - 1)));
}

// A bullet takes its place when its item opens and its text when the item closes; an item
// whose text is empty leaves no line, wherever it stands.
TEST(ParsePatchNotesSnippet, BulletsStandWhereTheirItemsOpen) {
    // Leaving out an empty item does not lift its children: in `<ul><li><ul><li>B</li></ul></li>`
    // B keeps depth 1 with no bullet at depth 0 before it. In the last row the second `</ul>` ends
    // the outer list but not item A, so C is added to A, whose line still stands before B.
    const SnippetCase cases[] = {
        {"a world boss before its modes",
         "<ul><li>A world boss<ul><li>Heroic mode</li><li>Mythic mode</li></ul></li></ul>",
         {bullet(0, "A world boss"), bullet(1, "Heroic mode"), bullet(1, "Mythic mode")}},
        {"a run of unclosed items in document order",
         "<ul><li>A<li>B<li>C",
         {bullet(0, "A"), bullet(0, "B"), bullet(0, "C")}},
        {"unclosed nested items in document order",
         "<ul><li>A<ul><li>B<ul><li>C",
         {bullet(0, "A"), bullet(1, "B"), bullet(2, "C")}},
        {"an empty nested item leaves no line",
         "<ul><li>A<ul><li></li><li>B</li></ul></li></ul>",
         {bullet(0, "A"), bullet(1, "B")}},
        {"an empty item around a list leaves no line",
         "<ul><li><ul><li>B</li></ul></li><li>C</li></ul>",
         {bullet(1, "B"), bullet(0, "C")}},
        {"a blank item between two leaves no line",
         "<ul><li>A</li><li>&nbsp;<br></li><li>C</li></ul>",
         {bullet(0, "A"), bullet(0, "C")}},
        {"text lines and bullets in document order",
         "<p>Intro</p><ul><li>A<ul><li>B</li></ul></li></ul><p>Outro</p>",
         {text("Intro"), bullet(0, "A"), bullet(1, "B"), text("Outro")}},
        {"paragraph after a closed list joins the open item, which keeps its place",
         "<ul><li>A<ul><li>B</li></ul></ul><p>C</p>",
         {bullet(0, "A\nC"), bullet(1, "B")}},
    };
    for (const auto& c : cases) check(c);
}

// Headings end a line as a paragraph does: outside an item they flush, inside one they give a
// line feed.
TEST(ParsePatchNotesSnippet, HeadingsActAsParagraphs) {
    // In `<li><h4>A</h4>B</li>` both heading tags give a line feed; the leading one is trimmed
    // away and the other leaves "A\nB". The fallback has no rule for headings and just strips
    // them, hence "AB" in the last row.
    const SnippetCase cases[] = {
        {"heading before plain text",
         "<h1>Title</h1>Plain text",
         {text("Title"), text("Plain text")}},
        {"headings one after another",
         "<h2>Highlights</h2><h3>Crafting</h3><p>New recipes</p>",
         {text("Highlights"), text("Crafting"), text("New recipes")}},
        {"every level, any letter case",
         "<h1>1</h1><H2>2</H2><h3>3</h3><h4 id=x>4</h4><h5>5</h5><H6>6</h6>7",
         {text("1"), text("2"), text("3"), text("4"), text("5"), text("6"), text("7")}},
        {"heading start tag flushes the text before it", "A<h4>B", {text("A"), text("B")}},
        {"heading inside an item gives line feeds", "<li><h4>A</h4>B</li>", {bullet(0, "A\nB")}},
        {"heading before a list",
         "<h2>Fixes</h2><ul><li>A</li></ul>",
         {text("Fixes"), bullet(0, "A")}},
        {"the fallback is unchanged", "<h2>A</h2><h2>B</h2><![x[]]>", {text("AB")}},
    };
    for (const auto& c : cases) check(c);
}

struct TextCase {
    const char* name;
    std::string_view input;
    std::string_view output;
};

TEST(NormalizeWs, ResolvesFoldsAndTrims) {
    const TextCase cases[] = {
        {"empty", "", ""},
        {"references resolved", "A &lt; B &amp;amp;", "A < B &amp;"},
        {"CR LF gives two line feeds", "A\r\nB", "A\n\nB"},
        {"lone CR", "A\rB", "A\nB"},
        {"spaces and tabs", "A  \t \tB", "A B"},
        {"line feeds capped at two", "A\n\n\n\n\nB\r\n\r\nC", "A\n\nB\n\nC"},
        {"spaces between line feeds stay", "A\n \n \nB", "A\n \n \nB"},
        {"no-break space is not collapsed", "A\u00A0\u00A0 B", "A\u00A0\u00A0 B"},
        {"trim ASCII white space", "\t\n\v\f\r A \x1c\x1d\x1e\x1f", "A"},
        {"trim Unicode white space",
         "\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000A\u3000\u00A0\u0085", "A"},
        {"trim what references produce", "&nbsp;A&#x3000;", "A"},
        {"zero-width space is not white space", "\u200BA\u200B", "\u200BA\u200B"},
        {"malformed UTF-8 is not white space", "\x85 A \xA0", "\x85 A \xA0"},
        {"cut-off sequence at the end", "A \xC2", "A \xC2"},
        {"only white space", " \u3000\r\n\t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_ws(c.input), c.output);
    }
}

TEST(CleanHtmlSnippet, ReplacesThenStripsTags) {
    // Exact lower-case tags are replaced first and the remaining tags are then stripped, so `<BR>`
    // vanishes without a line feed. References come after stripping, or `&lt;b&gt;` would be
    // removed as a tag. Unlike normalize_ws, this keeps three line feeds in a row and a space at
    // the start of the first line.
    const TextCase cases[] = {
        {"empty", "", ""},
        {"line breaks", "A<br>B<br/>C<br />D", "A\nB\nC\nD"},
        {"items and paragraphs", "<ul><li>A</li><li>B</li></ul><p>C</p>", "- A\n- B\nC"},
        {"exact case only", "A<BR>B<LI>C</LI>D</P>E", "ABCDE"},
        {"item with attributes", "<li class=\"x\">A</li>", "A"},
        {"tag across lines", "A<a\nhref=x>B", "AB"},
        {"greedy up to the next >", "A<b<c>D", "AD"},
        {"<> is no tag", "A<>B", "A<>B"},
        {"< without > stays", "A<B<C", "A<B<C"},
        {"tags before a final unclosed <", "<b>A</b> < B", "A < B"},
        {"references resolved after the tags go", "&lt;b&gt;A&lt;/b&gt;", "<b>A</b>"},
        {"CR and runs of blanks", "A\r\nB  \t C", "A\n\nB C"},
        {"lines right-trimmed, blank ones inside kept", "\n\n A \u3000\n\n\nB\t\n\n", " A\n\n\nB"},
        {"script content kept", "<script>x()</script>", "x()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_html_snippet(c.input), c.output);
    }
}

TEST(PatchNotesHtmlParser, FollowsTheTokenRulesWhenDrivenDirectly) {
    PatchNotesHtmlParser parser;
    parser.handle_data("Intro ");
    parser.handle_starttag("UL");  // matched in lower case; does not flush
    parser.handle_data("more");
    parser.handle_starttag("li");
    parser.handle_data("");  // empty text is ignored
    parser.handle_data("one");
    parser.handle_starttag("Br");
    parser.handle_data("two");
    // Ends the list but not the open item, so the list count is back at zero while "one\ntwo"
    // still waits for more text.
    parser.handle_endtag("ul");
    parser.handle_endtag("ol");  // no list open: nothing
    // Opens a second item on top of the first. With no list open its depth is 0, not 1, even
    // though it sits inside another item.
    parser.handle_starttag("li");
    parser.handle_data("inner");
    parser.handle_endtag("LI");
    // The end tag closed just the innermost item, so this text goes to the first one and gives
    // "one\ntwo tail".
    parser.handle_data(" tail");
    // The first item has had no end tag; finish() closes it, so lines must not be read before this
    // call.
    parser.finish();
    // The extra parentheses are needed: without them the preprocessor would split the braced list
    // at its commas into further macro arguments.
    EXPECT_EQ(parser.lines,
              (Lines{text("Intro more"), bullet(0, "one\ntwo tail"), bullet(0, "inner")}));
}

}  // namespace
}  // namespace detail
}  // namespace patcher::notes
