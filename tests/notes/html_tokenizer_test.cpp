/*
 * Checks the HTML tokenizer and the character reference functions against tables of input and
 * expected output. Markup goes through tokens_of, which flattens the delivered tokens and the
 * success flag into one string, so a single comparison covers token order, content and the error
 * report. The reference tests call the resolver and the name lookup directly, and one of them
 * walks the whole name table. Table rows are checked with EXPECT_EQ under a trace of their name,
 * so one failing row does not hide the rows after it.
 */
#include "patcher_client/notes/html_tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "patcher_client/notes/html_entities.hpp"

namespace patcher::notes::detail {
namespace {

// Renders the token stream compactly: <name> for a start tag, </name> for an end tag, [text]
// for text, and a trailing "!" when the tokenizer reported an error.
std::string tokens_of(std::string_view html) {
    // The callback appends here while tokenize_html is still running, so whatever was delivered
    // before an error stays in the result.
    std::string out;
    const bool ok = tokenize_html(html, [&out](const HtmlToken& token) {
        switch (token.kind) {
            case HtmlTokenKind::start_tag:
                // For tags the token's value is the bare name, so attributes can't show up in the
                // rendering: <a href="x"> comes out as <a>.
                out += '<';
                out += token.value;
                out += '>';
                break;
            case HtmlTokenKind::end_tag:
                out += "</" + std::string(token.value) + ">";
                break;
            case HtmlTokenKind::text:
                // Each text token gets its own brackets, which keeps splits visible: [A][B] means
                // two tokens with something dropped between them, while [AB] would mean one.
                out += "[" + std::string(token.value) + "]";
                break;
        }
    });
    // Every rendered token ends in > or ], so a ! after the last one can only be the error mark
    // and never text.
    if (!ok) out += "!";
    return out;
}

// The views don't own their characters. That works because the rows are built from string
// literals; a row built from a temporary std::string would dangle.
struct TokenCase {
    const char* name;
    std::string_view html;
    std::string_view tokens;
};

// The tokenizer balances nothing: an unmatched </p> is passed on, and an unclosed <li> stays
// unclosed. The one exception is a self-closing tag, which gives a start and an end token, and
// only when the slash stands right before > outside an attribute value. So <br/> gives a pair, but
// <a href=x/> gives a start tag alone.
TEST(HtmlTokenizer, DeliversTagsAndTextAsWritten) {
    const TokenCase cases[] = {
        {"empty input", "", ""},
        {"plain text", "A\nB", "[A\nB]"},
        {"names lower-cased", "<UL><Li>A</LI></uL>", "<ul><li>[A]</li></ul>"},
        {"no implied or repaired tags", "<li>A<ul></li>B</p>", "<li>[A]<ul></li>[B]</p>"},
        {"attributes ignored", "<a href=\"x\" title='y' hidden data-x=1>T</a>", "<a>[T]</a>"},
        {"quoted values may hold >", "<a title=\"x>y\" alt='>'>T</a>", "<a>[T]</a>"},
        {"quoted value across lines", "<a title=\"x\n>\ny\">T", "<a>[T]"},
        {"name ends at white space", "<p\tclass=x>A<div\nid=y>B", "<p>[A]<div>[B]"},
        {"name runs to its delimiters", "<a<b>C", "<a<b>[C]"},
        {"self-closing", "A<br/>B<br />C<li/>", "[A]<br></br>[B]<br></br>[C]<li></li>"},
        {"slash in an unquoted value is no self-closing", "<a href=x/>T", "<a>[T]"},
        {"stray slashes in a tag", "<p / / id=1>A", "<p>[A]"},
        {"end tag with attributes", "</p class=\"a>b\">X", "</p>[X]"},
        {"self-closing end tag", "</li/>X", "</li>[X]"},
        {"empty end tag dropped", "A</>B", "[A][B]"},
        {"end tag without a name dropped", "A</ 3>B", "[A][B]"},
        {"comment dropped", "A<!-- <p>x</p> -->B", "[A][B]"},
        {"comment closed by --!>", "A<!-- x --!>B", "[A][B]"},
        {"abrupt empty comments", "<!-->A<!--->B<!---->C", "[A][B][C]"},
        {"doctype dropped", "<!DOCTYPE html>A", "[A]"},
        {"other declaration dropped", "<!ELEMENT x - - (y)>A", "[A]"},
        {"processing instruction dropped", "<?xml version=\"1.0\"?>A", "[A]"},
        {"lone < stays in the text", "a < b<3 1<2", "[a < b<3 1<2]"},
        {"empty angle brackets are text", "<>A", "[<>A]"},
        {"< at the end", "A<", "[A<]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens_of(c.html), c.tokens);
    }
}

// There are two ways to end such a section. The CDATA-like keywords run to ]]> and take their
// content with them, so a lone ]> inside does not end them. The if, else and endif forms end at ]>
// and drop only the marker itself, so the A between <![if !IE]> and <![endif]> survives as text.
TEST(HtmlTokenizer, DropsMarkedSectionsWithTheirContent) {
    const TokenCase cases[] = {
        {"CDATA", "<![CDATA[<p>A</p>]]>B", "[B]"},
        {"keyword in any case", "<![cData[A]]>B", "[B]"},
        {"TEMP", "<![TEMP[A]]>B", "[B]"},
        {"IGNORE", "<![IGNORE[A]]>B", "[B]"},
        {"INCLUDE", "<![INCLUDE[A]]>B", "[B]"},
        {"RCDATA", "<![RCDATA[A]]>B", "[B]"},
        {"CDATA not closed by ]>", "<![CDATA[A]>B]]>C", "[C]"},
        {"IF and ENDIF around kept text", "<![if !IE]>A<![endif]>B", "[A][B]"},
        {"ELSE", "<![else]>A", "[A]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens_of(c.html), c.tokens);
    }
}

// An error stops the stream: the tokens before the section are kept, and the D and </b> after it
// are never delivered. The keyword must match as a whole, so CDATAX fails although it begins with
// CDATA.
TEST(HtmlTokenizer, ReportsAnErrorOnlyForAnUnknownMarkedSection) {
    const TokenCase cases[] = {
        {"unknown keyword", "A<b><![x[C]]>D</b>", "[A]<b>!"},
        {"keyword not starting with a letter", "<![1x[C]]>", "!"},
        {"white space before the keyword", "<![ CDATA[C]]>", "!"},
        {"empty keyword", "<![[C]]>", "!"},
        {"known prefix is not enough", "<![CDATAX[C]]>", "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens_of(c.html), c.tokens);
    }
}

// Everything from the opening < to the end of input becomes one text token, with its references
// unresolved. The expected strings have no !, so running out of input here must still count as
// success.
TEST(HtmlTokenizer, GivesUnfinishedConstructsAtTheEndAsText) {
    const TokenCase cases[] = {
        {"start tag", "A<b", "[A][<b]"},
        {"start tag with attributes", "A<b c=d", "[A][<b c=d]"},
        {"open quote hides later tags", "A<b c='x><i>y</i>", "[A][<b c='x><i>y</i>]"},
        {"slash at the end", "A<br/", "[A][<br/]"},
        {"references left as written", "A<b t=\"&amp;", "[A][<b t=\"&amp;]"},
        {"end tag", "A</p", "[A][</p]"},
        {"bare </", "A</", "[A][</]"},
        {"comment", "A<!-- x <p>y</p>", "[A][<!-- x <p>y</p>]"},
        {"comment with dashes", "A<!-- x -- y ->", "[A][<!-- x -- y ->]"},
        {"declaration", "A<!DOCTYPE html", "[A][<!DOCTYPE html]"},
        {"bare <!", "A<!", "[A][<!]"},
        {"processing instruction", "A<?pi", "[A][<?pi]"},
        {"bogus end tag", "A</ x", "[A][</ x]"},
        {"marked section", "A<![CDATA[x", "[A][<![CDATA[x]"},
        {"marked section keyword", "A<![CDA", "[A][<![CDA]"},
        {"bare <![", "A<![", "[A][<![]"},
        {"conditional section", "A<![if x", "[A][<![if x]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens_of(c.html), c.tokens);
    }
}

// Raw content ends only at an end tag with the same full name, in any letter case. If that end tag
// is missing or cut off, the content is dropped, unlike the unfinished constructs above, which
// come back as text.
TEST(HtmlTokenizer, KeepsScriptAndStyleContentRaw) {
    const TokenCase cases[] = {
        {"references kept, tags inside are text", "<script>a &amp;&amp; b<i>c</i></script>x&amp;",
         "<script>[a &amp;&amp; b<i>c</i>]</script>[x&]"},
        {"style", "<style>p > a {}</style>", "<style>[p > a {}]</style>"},
        {"end tag in any case, with space", "<SCRIPT>x</Script >y", "<script>[x]</script>[y]"},
        {"longer end tag name is content", "<script>a</scripty>b</script>",
         "<script>[a</scripty>b]</script>"},
        {"other end tag is content", "<style>a</script>b</style>", "<style>[a</script>b]</style>"},
        {"comment inside is content", "<script><!-- x --></script>",
         "<script>[<!-- x -->]</script>"},
        {"empty content gives no text", "<script></script>A", "<script></script>[A]"},
        {"unclosed element swallows the rest", "A<script>B<p>C", "[A]<script>"},
        {"end tag cut off", "<script>B</script", "<script>"},
        {"end tag cut off in its attributes", "<script>B</script a=\"", "<script>"},
        {"self-closing script is not raw", "<script/>A&amp;", "<script></script>[A&]"},
        {"many elements in a row", "<style>a</style><style>b</style>c",
         "<style>[a]</style><style>[b]</style>[c]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens_of(c.html), c.tokens);
    }
}

// Resolving takes a single pass, so &amp;lt; becomes &lt; and is not resolved again to <. Each run
// of text is resolved on its own: in &amp<!-- -->; the first run resolves without its semicolon,
// and the semicolon after the comment becomes a token of its own.
TEST(HtmlTokenizer, ResolvesReferencesOnceInText) {
    const TokenCase cases[] = {
        {"escaped reference", "A &amp;lt; B", "[A &lt; B]"},
        {"reference split by a tag", "&am<b>p;", "[&am]<b>[p;]"},
        {"reference split by a comment", "&amp<!-- -->;", "[&][;]"},
        {"text after a dropped construct", "<!-- c -->&lt;", "[<]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens_of(c.html), c.tokens);
    }
}

TEST(HtmlTokenizer, HandlesLongRunsWithoutRecursion) {
    // A recursive descent per element would overflow the stack here.
    std::string html;
    for (int i = 0; i < 200'000; ++i) html += "<script>x</script>";
    std::size_t raw_texts = 0;
    // Tokens are counted in the callback instead of being rendered, since the input alone is
    // 200,000 times 18 bytes, or 3.6 MB.
    EXPECT_TRUE(tokenize_html(html, [&raw_texts](const HtmlToken& token) {
        if (token.kind == HtmlTokenKind::text && token.value == "x") ++raw_texts;
    }));
    // Success alone would not show that content arrived; the exact count proves that no element
    // lost its text or was delivered twice.
    EXPECT_EQ(raw_texts, 200'000u);
}

struct ReferenceCase {
    const char* name;
    std::string_view text;
    std::string_view resolved;
};

// For names, a full match with its semicolon wins; otherwise the longest legacy name that is a
// prefix is taken and the rest stays as text. So &notin; gives one character, while &notit; gives
// the value of &not followed by "it;". A value can be longer than its reference: &nGt; is 5 bytes
// and resolves to 6 in UTF-8, so output can outgrow input.
TEST(CharacterReferences, ResolveAsInHtmlText) {
    // Numeric references have three outcomes besides the plain one. Zero, surrogates and values
    // past U+10FFFF become U+FFFD; certain controls and noncharacters vanish; most codes from 128
    // to 159 are read as windows-1252. The 23-digit number doesn't fit in 64 bits, so a parser
    // that let it wrap could land on a valid code point.
    const ReferenceCase cases[] = {
        {"named with ;", "a&amp;b", "a&b"},
        {"legacy name without ;", "a&ampb", "a&b"},
        {"upper-case legacy name", "&AMP;&LT", "&<"},
        {"longest legacy prefix", "&notit;", "\u00ACit;"},
        {"full name beats its legacy prefix", "&notin;", "\u2209"},
        {"full name needs its ;", "&notin", "\u00ACin"},
        {"unknown name with ; falls back to legacy", "&ampx;", "&x;"},
        {"six-letter legacy name", "&frac12x &middot", "\u00BDx \u00B7"},
        {"non-legacy name needs ;", "&hellip &hellip;", "&hellip \u2026"},
        {"multi-code-point value", "&NotEqualTilde;", "\u2242\u0338"},
        {"values longer than their references", "&nGt;&nLt;&nGt;&nLt;&nGt;&nLt;x",
         "\u226B\u20D2\u226A\u20D2\u226B\u20D2\u226A\u20D2\u226B\u20D2\u226A\u20D2x"},
        {"astral value", "&Afr;", "\U0001D504"},
        {"longest name", "&CounterClockwiseContourIntegral;", "\u2233"},
        {"long letter run keeps its legacy prefix", "&notaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;",
         "\u00ACaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;"},
        {"names are case-sensitive", "&Amp;&nBsp;", "&Amp;&nBsp;"},
        {"& that starts nothing", "a & b && c &; &#", "a & b && c &; &#"},
        {"& before a reference", "&&lt;", "&<"},
        {"no-break spaces", "x&nbsp;&nbsp; y", "x\u00A0\u00A0 y"},
        {"decimal", "&#65;&#066", "AB"},
        {"hexadecimal", "&#x41;&#X42&#x00063;", "ABc"},
        {"leading zeros", "&#0000065;", "A"},
        {"numeric without digits", "&#;&#x;&#xg;", "&#;&#x;&#xg;"},
        {"zero", "&#0;", "\uFFFD"},
        {"surrogate", "&#xD800;&#xDFFF;", "\uFFFD\uFFFD"},
        {"beyond Unicode", "&#x110000;&#99999999999999999999999;", "\uFFFD\uFFFD"},
        {"last code point is a noncharacter", "&#x10FFFF;&#x10FFFD;", "\U0010FFFD"},
        {"windows-1252 readings", "&#128;&#x82;&#x8E;&#x99;&#x9F;",
         "\u20AC\u201A\u017D\u2122\u0178"},
        {"five C1 codes stay", "&#x81;&#x8D;&#x8F;&#x90;&#x9D;", "\u0081\u008D\u008F\u0090\u009D"},
        {"carriage return", "a&#13;b&#x0D;", "a\rb\r"},
        {"kept controls", "&#9;&#10;&#12;&#32;", "\t\n\f "},
        {"dropped controls", "a&#1;&#8;&#11;&#14;&#31;&#127;b", "ab"},
        {"dropped noncharacters", "a&#xFDD0;&#xFDEF;&#xFFFE;&#xFFFF;&#x1FFFE;&#x10FFFF;b", "ab"},
        {"kept neighbours of noncharacters", "&#xFDCF;&#xFDF0;&#xFFFD;", "\uFDCF\uFDF0\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_character_references(c.text), c.resolved);
    }
}

TEST(CharacterReferences, TableIsTheStandardOneAndSearchable) {
    const auto table = named_character_references();
    // ASSERT ends the test on a wrong size, before the loop can report a flood of follow-on
    // failures.
    ASSERT_EQ(table.size(), 2231u);
    std::size_t legacy = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& entry = table[i];
        SCOPED_TRACE(std::string(entry.name));
        // The first entry has no predecessor. The comparison is strict, so it rules out duplicate
        // names as well as misplaced ones.
        if (i > 0) {
            EXPECT_LT(table[i - 1].name, entry.name);  // binary search needs this order
        }
        EXPECT_FALSE(entry.value.empty());
        if (!entry.name.ends_with(';')) {
            // Every legacy bare name also exists with its ";" and the same value.
            ++legacy;
            EXPECT_EQ(find_named_character_reference(std::string(entry.name) + ";"), entry.value);
        }
        // Looking up every name, the first and last included, exercises the search at each
        // position of the table.
        EXPECT_EQ(find_named_character_reference(entry.name), entry.value);
    }
    // The other 2,125 names end in a semicolon.
    EXPECT_EQ(legacy, 106u);
    EXPECT_EQ(find_named_character_reference("amp;"), "&");
    // The lookup takes the name exactly as given. This one exists only with its semicolon, and
    // trailing characters, as in the last check, are not cut off to find a match.
    EXPECT_EQ(find_named_character_reference("hellip"), std::nullopt);
    EXPECT_EQ(find_named_character_reference(""), std::nullopt);
    // These bytes lie above 127 and are negative where char is signed, so the lookup must cope
    // with them as well as with the empty name.
    EXPECT_EQ(find_named_character_reference("\xC3\xA9;"), std::nullopt);
    EXPECT_EQ(find_named_character_reference("zwnj;x"), std::nullopt);
}

}  // namespace
}  // namespace patcher::notes::detail
