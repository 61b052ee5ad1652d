/*
 * Drives the patch notes feed reader over real loopback HTTP and checks the entries it returns,
 * the text of its errors and, where it matters, the requests it made. FeedServer, built on
 * cpp-httplib, answers ordinary requests and records them; ScriptedServer writes raw bytes for a
 * single connection where timing or exact framing counts. Most tests go through the FeedTest
 * fixture, which registers a document, fetches it and compares the result or the FeedError
 * message. Tables of named cases feed the parameterised tests, while the size and wait limits are
 * tested on open_feed directly. Both servers run their own thread, so the state they share with
 * the test is kept behind a mutex or in an atomic.
 */
#include "tests/support/sockets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "patcher_client/notes/feed.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::notes {

// Readable failure output; static so that other test files may print these records their way.
static void PrintTo(const PatchNotesLine& line, std::ostream* os) {
    *os << line.kind() << ' ' << line.depth() << " \"" << line.text() << '"';
}
// The lines go through PrintToString, which finds the overload above for each element by
// argument-dependent lookup. That works because both functions live in the namespace of the
// records they print.
static void PrintTo(const PatchNotesEntry& entry, std::ostream* os) {
    *os << "{\"" << entry.title() << "\", \"" << entry.date() << "\", "
        << testing::PrintToString(entry.lines()) << '}';
}

}  // namespace patcher::notes

namespace {

using patcher::notes::FeedError;
using patcher::notes::fetch_patch_notes_entries;
using patcher::notes::PatchNotesEntry;
using patcher::notes::PatchNotesLine;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Atom elements are recognised by this URI, not by their prefix, so the documents below bind it as
// the default namespace or to a prefix of their own.
constexpr const char* ATOM = "http://www.w3.org/2005/Atom";

// Parameterised cases print as their name.
template <typename Case>
requires requires(const Case& c) {
    c.name;
}
// The constraint on name keeps this template to the case structs, so it does not compete with the
// printers of other types. Without it, googletest would show a failing parameter as a dump of its
// bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

PatchNotesLine text(std::string t) {
    return PatchNotesLine("text", 0, std::move(t));
}
// An item of a list that is not nested is expected at depth 0, so "<ul><li>Crash on
// start</li></ul>" compares equal to bullet("Crash on start").
PatchNotesLine bullet(std::string t, int depth = 0) {
    return PatchNotesLine("bullet", depth, std::move(t));
}

// Loopback HTTP server on a port the system picks; records the method and path of every request.
class FeedServer {
  public:
    // The order matters: the handler is in place before anything can be answered, and the port is
    // bound before the thread starts, so url() is right as soon as the constructor returns. The
    // wait at the end makes sure the server is running before a short test can reach the
    // destructor and its stop().
    FeedServer() {
        // Recorded before the answer goes out, so a test that has its answer sees the record.
        server_.set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response&) {
                // The handler runs on the server's worker threads while the test thread may be
                // calling requests(), so both take the mutex.
                const std::lock_guard lock(mutex_);
                requests_.push_back(request.method + " " + request.path);
                // Unhandled passes the request on to the handlers added by serve() and redirect().
                // A path that has none is therefore still recorded, and then answered with 404.
                return httplib::Server::HandlerResponse::Unhandled;
            });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;
    // stop() makes listen_after_bind return, which lets the join finish. Destroying the thread
    // object while it is still joinable would end the whole test program.
    ~FeedServer() {
        server_.stop();
        thread_.join();
    }

    void serve(const std::string& path, std::string body, int status = 200,
               std::string content_type = "application/rss+xml") {
        // The handler runs long after this call has returned, so it captures copies of the body,
        // status and content type instead of references to the arguments.
        server_.Get(path, [=](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, content_type);
        });
    }
    // The location goes into the header as given, so it may be a bare path such as "/moved" or a
    // full URL with any scheme.
    void redirect(const std::string& path, const std::string& location, int status = 301) {
        server_.Get(path, [=](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_header("Location", location);
        });
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy made under the lock, so the caller can go through it while the server goes on
    // recording. The entries are in order of arrival, each in the form "GET /moved".
    std::vector<std::string> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Answers one connection with a scripted reply, for what cpp-httplib cannot play: its own
// reason phrases, bodies cut short and answers that stall. The head goes out at once; each later
// part after its wait, but only while the client is still connected: a client that hangs up
// before a part is due leaves it and the rest unsent.
class ScriptedServer {
  public:
    // Each wait starts when the part before it has been sent, or after the head for the first one,
    // so waits add up: five parts of 1400 ms take about seven seconds in all.
    struct Later {
        std::chrono::milliseconds wait;
        std::string bytes;
    };

    // A held part is sent when the client has not hung up within a few seconds.
    explicit ScriptedServer(std::string head, std::string held = {})
        : ScriptedServer(std::move(head), held.empty() ? std::vector<Later>{}
                                                       : std::vector<Later>{{HELD_WAIT, held}}) {}
    ScriptedServer(std::string head, std::vector<Later> later)
        : head_(std::move(head)), later_(std::move(later)) {
        start_sockets();
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which asks the system for a free one.
        // getsockname then writes the chosen port back into the same struct, from where port_ is
        // read.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The calls are chained with ||, so each runs only when those before it succeeded, and a
        // failure of any one ends in the same exception.
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on a loopback port");
        }
        port_ = ntohs(address.sin_port);
        // Started last because answer_one reads listener_, head_ and later_. The socket is already
        // listening, so a client that connects before the thread reaches accept waits in the
        // backlog and is not refused.
        thread_ = std::thread([this] { answer_one(); });
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    // Listening stops first so that an accept still waiting for a client can return and the thread
    // can end. The listener is released only after the join, when answer_one can no longer use it.
    // With a client connected, the join lasts until the script is finished or the client hangs up.
    ~ScriptedServer() {
        stop_listening(listener_);
        thread_.join();
        release_listener(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.xml"; }
    // Whether a later (held) part was sent; call after the client is done.
    bool held_part_sent() const { return held_sent_.load(); }

  private:
    // Well above the one second limit of the stalled answer test, so a client that gives up in
    // time is gone before the held part is due.
    static constexpr std::chrono::milliseconds HELD_WAIT{5000};

    // Serves exactly one connection and then returns. A test that fetches twice needs two servers,
    // since a second client would connect and never get an answer.
    void answer_one() {
        const int connection = ::accept(listener_, nullptr, nullptr);
        // accept also fails when the server is destroyed before any client came; there is nothing
        // to close then.
        if (connection < 0) return;
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends the request head, which may arrive in several
        // pieces. A GET has no body, so nothing is left over; closing a socket with unread input
        // can reset the connection and lose the reply.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            // Zero means the client closed its side and a negative value is an error. Either ends
            // the reading, and the head is sent all the same.
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        ::send(connection, head_.data(), head_.size(), MSG_NOSIGNAL);
        for (const Later& part : later_) {
            // poll serves as both the timer and the watch for a hang-up. When it times out it
            // returns 0 and the part is due. When the socket becomes readable early, a recv of
            // zero or less means the client has gone, while a real byte does not count as a
            // hang-up and the part goes out at once.
            pollfd hung_up{};
            hung_up.fd = connection;
            hung_up.events = POLLIN;
            const bool client_gone = ::poll(&hung_up, 1, static_cast<int>(part.wait.count())) > 0 &&
                                     ::recv(connection, buffer, 1, 0) <= 0;
            // Leaves held_sent_ false, which is how a test learns that the client gave up without
            // waiting for the rest.
            if (client_gone) break;
            held_sent_ = true;  // before sending: the client may finish as soon as it has it
            // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it,
            // SIGPIPE could end the test program on POSIX systems.
            if (::send(connection, part.bytes.data(), part.bytes.size(), MSG_NOSIGNAL) < 0) break;
        }
        close_socket(connection);
    }

    std::string head_;
    std::vector<Later> later_;
    // Written on the server thread and read by the test thread, which does not join it first.
    std::atomic<bool> held_sent_{false};
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The channel has a title of its own, which no expected entry contains, so a reader that mixed it
// up with an item's title would fail the comparison.
std::string rss(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss "
           "version=\"2.0\"><channel><title>Site</title>" +
           items + "</channel></rss>";
}

// root_attributes is put straight after "<feed", so a replacement must begin with a space. It also
// replaces the default namespace declaration and has to repeat it if the entries are to stay Atom.
std::string atom(const std::string& entries,
                 const std::string& root_attributes = " xmlns=\"" + std::string(ATOM) + "\"") {
    return "<feed" + root_attributes + "><title>Site</title>" + entries + "</feed>";
}

// For n = 1 this gives the title "Patch 1" and the body "Note 1". The two must differ, because a
// first paragraph equal to the title is dropped from the lines.
std::string rss_item(int n) {
    const std::string number = std::to_string(n);
    return "<item><title>Patch " + number + "</title><description>Note " + number +
           "</description></item>";
}

// googletest builds a new fixture for each test, so every test gets its own server and port, and
// requests() holds nothing from the tests before it.
class FeedTest : public testing::Test {
  protected:
    std::vector<PatchNotesEntry> fetch(const std::string& document, int limit = 5) {
        server.serve("/updates/feed.xml", document);
        return fetch_patch_notes_entries(server.url("/updates/feed.xml"), limit);
    }

    // The message of the FeedError that fetching the URL ends with.
    static std::string failure(const std::string& url) {
        // Only FeedError is turned into a message; an exception of another type escapes and fails
        // the test. When nothing is thrown, the failure is recorded without stopping the test and
        // an empty string is returned for the caller's own check.
        try {
            fetch_patch_notes_entries(url);
        } catch (const FeedError& error) {
            return error.what();
        }
        ADD_FAILURE() << "no FeedError for " << url;
        return {};
    }
    std::string failure_for(const std::string& document) {
        server.serve("/updates/feed.xml", document);
        return failure(server.url("/updates/feed.xml"));
    }

    FeedServer server;
};

// The first date falls on 16 January at 07:30 in UTC, yet January 15 is expected: the day is taken
// in the offset the feed states, without conversion. The two descriptions show that HTML in CDATA
// and HTML written with entities are read alike.
TEST_F(FeedTest, ReadsRssItemsWithOneGet) {
    const auto entries = fetch(rss(
        "<item><title> Patch 1.2 </title><pubDate>Mon, 15 Jan 2024 23:30:00 -0800</pubDate>"
        "<description><![CDATA[<p>Fixes</p><ul><li>Crash on start</li></ul>]]></description></item>"
        "<item><title>Patch 1.1</title><pubDate>Tue, 02 Jan 2024 10:00:00 GMT</pubDate>"
        "<description>&lt;p&gt;Older&lt;/p&gt;</description></item>"));

    EXPECT_THAT(entries,
                ElementsAre(PatchNotesEntry("Patch 1.2", "January 15, 2024",
                                            {text("Fixes"), bullet("Crash on start")}),
                            PatchNotesEntry("Patch 1.1", "January 2, 2024", {text("Older")})));
    // Exactly one request: no HEAD beforehand and no second GET for the body.
    EXPECT_THAT(server.requests(), ElementsAre("GET /updates/feed.xml"));
}

TEST_F(FeedTest, EmptyUrlMakesNoRequest) {
    EXPECT_EQ(failure(""), "Patch notes feed URL is not configured.");
}

// The served feed is well formed and has an item, so only the limit can be the reason. It is
// reported as std::invalid_argument and not as a FeedError, which failure() would not catch.
TEST_F(FeedTest, LimitRejectsValuesBelowOne) {
    EXPECT_THROW(fetch(rss(rss_item(1)), 0), std::invalid_argument);
}

struct LimitCase {
    const char* name;
    int items;
    int limit;
    // The smaller of items and limit: seven items with limit 5 give 5, four items with limit 10
    // give 4.
    int expected;
};

class FeedLimit : public FeedTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(FeedLimit, TakesTheFirstItemsInDocumentOrder) {
    std::string items;
    for (int n = 1; n <= GetParam().items; ++n) items += rss_item(n);
    const auto entries = fetch(rss(items), GetParam().limit);

    // Must be an ASSERT, because the loop below indexes up to expected and would run past the end
    // of a shorter result. Items are numbered from 1, so "Patch 3" is entries[2].
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(GetParam().expected));
    for (int n = 1; n <= GetParam().expected; ++n) {
        const auto& entry = entries[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(entry.title(), "Patch " + std::to_string(n));
        EXPECT_THAT(entry.lines(), ElementsAre(text("Note " + std::to_string(n))));
    }
}

// The last argument makes the case name part of the test name. googletest accepts only letters,
// digits and underscores there and needs each name to be unique within the suite, which holds for
// the other tables too.
INSTANTIATE_TEST_SUITE_P(Counts, FeedLimit,
                         testing::Values(LimitCase{"seven_items_default_limit", 7, 5, 5},
                                         LimitCase{"two_items_default_limit", 2, 5, 2},
                                         LimitCase{"limit_three", 7, 3, 3},
                                         LimitCase{"limit_one", 2, 1, 1},
                                         LimitCase{"limit_above_count", 4, 10, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which elements are items, and which item children count, by namespace rather than prefix.
struct DocumentCase {
    const char* name;
    std::string document;
    std::vector<std::string> titles;  // empty: "No patch notes found."
};

class FeedItems : public FeedTest, public testing::WithParamInterface<DocumentCase> {};

TEST_P(FeedItems, FindsItemsAndTitlesByNamespace) {
    // A feed without items ends in a FeedError and not in an empty vector, so these cases have to
    // go through failure_for; fetch would throw.
    if (GetParam().titles.empty()) {
        EXPECT_EQ(failure_for(GetParam().document), "No patch notes found.");
        return;
    }
    std::vector<std::string> titles;
    for (const auto& entry : fetch(GetParam().document)) titles.push_back(entry.title());
    EXPECT_EQ(titles, GetParam().titles);
}

// Some cases turn on small differences. A title whose prefix is bound to another namespace is
// ignored, so the entry still counts but gets the fallback "Change Log". In the empty channel
// case, xmlns="" takes the channel out of the Atom namespace that surrounds it; being found, it
// settles the format as RSS, and the Atom entry beside it is not considered. A channel counts only
// as a child of the root, and an item only as a child of the channel.
INSTANTIATE_TEST_SUITE_P(
    Documents, FeedItems,
    testing::Values(
        DocumentCase{"atom_default_namespace",
                     atom("<entry><title>A</title></entry><entry><title>B</title></entry>"),
                     {"A", "B"}},
        DocumentCase{"atom_prefix",
                     "<a:feed xmlns:a=\"" + std::string(ATOM) +
                         "\"><a:entry><a:title>A</a:title></a:entry></a:feed>",
                     {"A"}},
        DocumentCase{"atom_root_name_not_looked_at",
                     "<anything xmlns:a=\"" + std::string(ATOM) +
                         "\"><a:entry><a:title>A</a:title></a:entry></anything>",
                     {"A"}},
        DocumentCase{"title_prefix_bound_elsewhere_does_not_count",
                     atom("<entry><x:title>Wrong</x:title></entry>",
                          " xmlns=\"" + std::string(ATOM) + "\" xmlns:x=\"urn:example:other\""),
                     {"Change Log"}},
        DocumentCase{
            "entries_prefix_bound_elsewhere_are_not_items",
            "<feed xmlns:x=\"urn:example:other\"><x:entry><x:title>A</x:title></x:entry></feed>",
            {}},
        DocumentCase{"entries_without_namespace_are_not_items",
                     "<feed><entry><title>A</title></entry></feed>",
                     {}},
        DocumentCase{"rss_item_in_a_namespace_is_not_an_item",
                     "<rss xmlns:x=\"urn:example:other\"><channel><x:item><title>A</title></x:item>"
                     "<item><title>B</title></item></channel></rss>",
                     {"B"}},
        DocumentCase{"empty_channel_wins_over_atom_entries",
                     "<feed xmlns=\"" + std::string(ATOM) +
                         "\"><channel xmlns=\"\"/>"
                         "<entry><title>A</title></entry></feed>",
                     {}},
        DocumentCase{"only_the_first_channel",
                     "<rss><channel><item><title>A</title></item></channel>"
                     "<channel><item><title>B</title></item></channel></rss>",
                     {"A"}},
        DocumentCase{"nested_items_do_not_count",
                     "<rss><channel><group><item><title>A</title></item></group></channel></rss>",
                     {}},
        DocumentCase{"channel_deeper_than_root_child_does_not_count",
                     "<rss><wrap><channel><item><title>A</title></item></channel></wrap></rss>",
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Field candidates: the text before a child's own first element, entities and CDATA resolved.
struct ItemCase {
    const char* name;
    std::string item_children;  // inside one RSS item whose document binds prefix "a" to Atom
    // An empty date and an empty list of lines are the expected results for missing or blank
    // fields; neither makes the fetch fail.
    PatchNotesEntry expected;
};

class FeedFields : public FeedTest, public testing::WithParamInterface<ItemCase> {};

// The document binds the prefix "a", so a case can put Atom elements beside the RSS ones and show
// which of them is taken when both are there.
TEST_P(FeedFields, ReadsCandidatesInOrder) {
    const std::string document = "<rss xmlns:a=\"" + std::string(ATOM) + "\"><channel><item>" +
                                 GetParam().item_children + "</item></channel></rss>";
    EXPECT_THAT(fetch(document), ElementsAre(GetParam().expected));
}

// Empty and blank are different here. "<title></title>" has no text, so the Atom title is tried
// next; "<title>   </title>" has text and is chosen, and only then trimmed to nothing, which gives
// "Change Log". Descriptions follow the same rule: an empty one falls through to the summary, one
// of white space stops the search with no lines. Only the first child of a name is looked at, so a
// second title is no fallback. A date that cannot be read is kept as its trimmed text.
INSTANTIATE_TEST_SUITE_P(
    Items, FeedFields,
    testing::Values(
        ItemCase{"empty_rss_title_takes_atom_title", "<title></title><a:title>Atom</a:title>",
                 PatchNotesEntry("Atom", "", {})},
        ItemCase{"spaces_only_title_is_change_log", "<title>   </title><a:title>Atom</a:title>",
                 PatchNotesEntry("Change Log", "", {})},
        ItemCase{"no_title_is_change_log", "<description>Body</description>",
                 PatchNotesEntry("Change Log", "", {text("Body")})},
        ItemCase{"title_text_before_first_child_only", "<title>Patch <b>1.2</b> notes</title>",
                 PatchNotesEntry("Patch", "", {})},
        ItemCase{"title_starting_with_child_falls_through",
                 "<title><b>Bold</b></title><a:title>Next</a:title>",
                 PatchNotesEntry("Next", "", {})},
        ItemCase{"only_the_first_title_child_is_looked_at", "<title/><title>Second</title>",
                 PatchNotesEntry("Change Log", "", {})},
        ItemCase{"title_markup_is_plain_text", "<title>&lt;b&gt;A &amp; B&lt;/b&gt;</title>",
                 PatchNotesEntry("<b>A & B</b>", "", {})},
        ItemCase{"title_cdata_and_comment", "<title>A <!-- c --><![CDATA[& <B>]]></title>",
                 PatchNotesEntry("A & <B>", "", {})},
        ItemCase{"title_unicode_white_space_trimmed", "<title>\u00a0\u3000Été\u2003</title>",
                 PatchNotesEntry("Été", "", {})},
        ItemCase{"white_space_description_gives_no_lines_and_stops",
                 "<title>T</title><description> \n\t</description><a:summary>Summary</a:summary>",
                 PatchNotesEntry("T", "", {})},
        ItemCase{"empty_description_falls_to_summary",
                 "<title>T</title><description/><a:summary>Summary</a:summary><a:content>Content</"
                 "a:content>",
                 PatchNotesEntry("T", "", {text("Summary")})},
        ItemCase{"content_after_summary", "<title>T</title><a:content>Content</a:content>",
                 PatchNotesEntry("T", "", {text("Content")})},
        ItemCase{"xhtml_content_gives_no_lines",
                 "<title>T</title><a:content type=\"xhtml\">\n  <div "
                 "xmlns=\"http://www.w3.org/1999/xhtml\">"
                 "<p>Hidden</p></div>\n</a:content>",
                 PatchNotesEntry("T", "", {})},
        ItemCase{"xhtml_content_text_before_first_child",
                 "<title>T</title><a:content type=\"xhtml\">Intro <div "
                 "xmlns=\"http://www.w3.org/1999/xhtml\">"
                 "<p>Hidden</p></div></a:content>",
                 PatchNotesEntry("T", "", {text("Intro")})},
        ItemCase{"rss_date", "<title>T</title><pubDate> 15 Jan 24 10:00 GMT </pubDate>",
                 PatchNotesEntry("T", "January 15, 2024", {})},
        ItemCase{"empty_pub_date_takes_atom_updated",
                 "<title>T</title><pubDate></pubDate><a:updated>2024-01-15T10:00:00Z</a:updated>",
                 PatchNotesEntry("T", "January 15, 2024", {})},
        ItemCase{"missing_date_is_empty", "<title>T</title>", PatchNotesEntry("T", "", {})},
        ItemCase{"white_space_date_is_empty", "<title>T</title><pubDate>  </pubDate>",
                 PatchNotesEntry("T", "", {})},
        ItemCase{"unknown_date_trimmed_unchanged",
                 "<title>T</title><pubDate>\n  Next Tuesday\t</pubDate>",
                 PatchNotesEntry("T", "Next Tuesday", {})},
        ItemCase{"atom_updated_without_prefix_does_not_count",
                 "<title>T</title><updated>2024-01-15</updated>", PatchNotesEntry("T", "", {})}),
    [](const auto& info) { return std::string(info.param.name); });

// Entities may nest: "&name; notes" becomes "Patch &ver; notes" and then "Patch 1.2 notes". In the
// description they are resolved while the XML is read, before the HTML is split into lines, so the
// paragraph comes out as "In 1.2".
TEST_F(FeedTest, InternalEntitiesAreResolvedInFields) {
    const auto entries = fetch(
        "<!DOCTYPE rss [<!ENTITY ver \"1.2\"><!ENTITY name \"Patch &ver;\">]>"
        "<rss><channel><item><title>&name; notes</title><description>&lt;p&gt;In "
        "&ver;&lt;/p&gt;</description>"
        "</item></channel></rss>");
    EXPECT_THAT(entries, ElementsAre(PatchNotesEntry("Patch 1.2 notes", "", {text("In 1.2")})));
}

// The first paragraph goes when it repeats the title in any letter case; nothing else does.
struct TitleLineCase {
    const char* name;
    std::string title;
    std::string body;
    std::vector<PatchNotesLine> lines;
};

class FeedTitleLine : public FeedTest, public testing::WithParamInterface<TitleLineCase> {};

// The title is placed in the XML as it stands and the body inside CDATA, so a case title must not
// contain markup characters and a body must not contain "]]>".
TEST_P(FeedTitleLine, DropsOnlyAFirstParagraphEqualToTheTitle) {
    const auto entries =
        fetch(rss("<item><title>" + GetParam().title + "</title><description><![CDATA[" +
                  GetParam().body + "]]></description></item>"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lines(), GetParam().lines);
}

// Both sides are trimmed and compared without regard to case beyond ASCII, so " Été Update "
// matches "  ÉTÉ UPDATE ", and a heading counts as a paragraph. With an empty title the comparison
// uses the fallback, which is why "Change log" is dropped there. Two paragraphs "Patch" under the
// title "Patch" leave one.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FeedTitleLine,
    testing::Values(
        TitleLineCase{
            "same_text_other_case", "Patch 1.2", "<p>PATCH 1.2</p><p>Fixes</p>", {text("Fixes")}},
        TitleLineCase{
            "non_ascii_case", " Été Update ", "<h1>  ÉTÉ UPDATE </h1><p>Sun</p>", {text("Sun")}},
        TitleLineCase{"bullet_never_removed",
                      "Patch 1.2",
                      "<ul><li>patch 1.2</li></ul>",
                      {bullet("patch 1.2")}},
        TitleLineCase{"only_the_first_line_is_looked_at",
                      "Patch 1.2",
                      "<p>Intro</p><p>Patch 1.2</p>",
                      {text("Intro"), text("Patch 1.2")}},
        TitleLineCase{
            "at_most_one_line_removed", "Patch", "<p>Patch</p><p>Patch</p>", {text("Patch")}},
        TitleLineCase{"different_text_kept", "Patch 1.2", "<p>Patch 1.3</p>", {text("Patch 1.3")}},
        TitleLineCase{"default_title_compared_too", "", "<p>Change log</p><p>x</p>", {text("x")}}),
    [](const auto& info) { return std::string(info.param.name); });

// The byte E9 followed by an ASCII character is not valid UTF-8, so the text can be read only by
// following the declaration. A hex escape in a C++ literal runs on over further hex digits, so the
// character after each one here must not be a digit or a letter from a to f.
TEST_F(FeedTest, DocumentEncodingDeclarationDecidesHowBytesAreRead) {
    // "Été" and "é" in ISO-8859-1 bytes.
    const std::string latin1 =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
        "<rss><channel><item><title>\xC9t\xE9</title>"
        "<description>&lt;p&gt;Caf\xE9&lt;/p&gt;</description></item></channel></rss>";
    EXPECT_THAT(fetch(latin1), ElementsAre(PatchNotesEntry("Été", "", {text("Café")})));
}

TEST_F(FeedTest, Utf8IsTheDefaultEncoding) {
    // A server-side charset in Content-Type does not override the document.
    server.serve("/feed.xml", "<rss><channel><item><title>Été</title></item></channel></rss>", 200,
                 "text/xml; charset=ISO-8859-1");
    // If the header's charset were followed, each two-byte UTF-8 letter would come out as two
    // characters and the title would not match.
    EXPECT_THAT(fetch_patch_notes_entries(server.url("/feed.xml")),
                ElementsAre(PatchNotesEntry("Été", "", {})));
}

struct MalformedCase {
    const char* name;
    std::string body;
    // The line number is fixed, while the column and most of the wording are left open because
    // they depend on the XML parser.
    std::string message_pattern;  // regex for the whole message (std::regex: gtest's own is a
                                  // subset without brackets on Windows)
};

class FeedMalformed : public FeedTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(FeedMalformed, NamesTheFaultAndItsPositionOnOneLine) {
    const std::string message = failure_for(GetParam().body);
    EXPECT_TRUE(std::regex_match(message, std::regex(GetParam().message_pattern))) << message;
    EXPECT_THAT(message, Not(HasSubstr("\n")));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, FeedMalformed,
    testing::Values(
        MalformedCase{"mismatched_tag", "<rss>\n<channel>\n  <item></channel></rss>",
                      "Failed to parse patch notes feed: .*mismatch.*: line 3, column [0-9]+"},
        MalformedCase{"empty_body", "",
                      "Failed to parse patch notes feed: .+: line 1, column [0-9]+"},
        MalformedCase{"not_xml", "Service unavailable\n",
                      "Failed to parse patch notes feed: .+: line 1, column [0-9]+"},
        MalformedCase{"invalid_utf8_without_declaration",
                      "<rss><channel>\n<item><title>\xE9t\xE9</title>",
                      "Failed to parse patch notes feed: .+: line 2, column [0-9]+"},
        MalformedCase{"undeclared_prefix", "<rss><channel><x:item/></channel></rss>",
                      "Failed to parse patch notes feed: .*prefix.*: line 1, column [0-9]+"},
        MalformedCase{"trailing_garbage", "<rss><channel/></rss>\n<rss/>",
                      "Failed to parse patch notes feed: .+: line 2, column [0-9]+"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FeedTest, ExternalEntitiesAndDtdsAreNeverLoaded) {
    const patcher::test::TempDir dir;
    // The file and the DTD both contain the word CONTENT, so one substring check on titles, lines
    // and error messages notices the text of either.
    const auto secret = dir.write("secret.txt", "TOP-SECRET-CONTENT");
    server.serve("/secret.dtd", "<!ENTITY remote \"REMOTE-CONTENT\">", 200, "application/xml-dtd");
    const std::string file_url = "file://" + secret.string();
    const std::string documents[] = {
        "<!DOCTYPE rss [<!ENTITY local SYSTEM \"" + file_url +
            "\">]>"
            "<rss><channel><item><title>A &local; "
            "B</title><description>&local;</description></item></channel></rss>",
        "<!DOCTYPE rss [<!ENTITY % remote SYSTEM \"" + server.url("/secret.dtd") +
            "\"> %remote;]>"
            "<rss><channel><item><title>A &remote; B</title></item></channel></rss>",
        "<!DOCTYPE rss SYSTEM \"" + server.url("/secret.dtd") +
            "\">"
            "<rss><channel><item><title>A &remote; B</title></item></channel></rss>",
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        server.serve("/updates/feed.xml", document);
        // Refusing such a feed and reading it without the entity's value are both accepted; the
        // only thing checked is that the loaded text does not appear.
        try {
            for (const auto& entry : fetch_patch_notes_entries(server.url("/updates/feed.xml"))) {
                EXPECT_THAT(entry.title(), Not(HasSubstr("CONTENT")));
                for (const auto& line : entry.lines())
                    EXPECT_THAT(line.text(), Not(HasSubstr("CONTENT")));
            }
        } catch (const FeedError& error) {
            EXPECT_THAT(error.what(), Not(HasSubstr("CONTENT")));
        }
    }
    // Only the feed itself was fetched: the parser never went to the network.
    for (const auto& request : server.requests()) EXPECT_EQ(request, "GET /updates/feed.xml");
}

// Each level refers ten times to the one below, so lol1 stands for 10 copies of lol0, lol2 for 100
// and lol9 for a thousand million. The document itself stays short, so the size limit on the body
// cannot be what stops it; the refusal has to come from parsing.
TEST_F(FeedTest, EntityExpansionBombIsRefused) {
    std::string declarations = "<!ENTITY lol0 \"lollollollollollollollollollol\">";
    for (int level = 1; level <= 9; ++level) {
        declarations += "<!ENTITY lol" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) declarations += "&lol" + std::to_string(level - 1) + ";";
        declarations += "\">";
    }
    const std::string document = "<!DOCTYPE rss [" + declarations +
                                 "]>"
                                 "<rss><channel><item><title>&lol9;</title></item></channel></rss>";
    EXPECT_THAT(failure_for(document), StartsWith("Failed to parse patch notes feed: "));
}

struct StatusCase {
    const char* name;
    int status;
    std::string message;
};

class FeedStatus : public FeedTest, public testing::WithParamInterface<StatusCase> {};

// The body is a valid feed in every case, so a reader that looked at the body before the status
// would return an entry and fail here.
TEST_P(FeedStatus, RefusesEveryStatusButOk) {
    server.serve("/updates/feed.xml", rss(rss_item(1)), GetParam().status);
    EXPECT_EQ(failure(server.url("/updates/feed.xml")), GetParam().message);
}

// There are two forms of message. A 2xx status other than 200 gives only the number, as in "(HTTP
// 204).", while 3xx, 4xx and 5xx give "HTTP Error" with the number and the reason phrase. The 300
// and 304 answers carry no Location, so there is nothing to follow and they end as errors.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FeedStatus,
    testing::Values(
        StatusCase{"no_content", 204, "Failed to load patch notes (HTTP 204)."},
        StatusCase{"accepted_with_body", 202, "Failed to load patch notes (HTTP 202)."},
        StatusCase{"partial_content", 206, "Failed to load patch notes (HTTP 206)."},
        StatusCase{"not_found", 404, "Failed to load patch notes: HTTP Error 404: Not Found"},
        StatusCase{"server_error", 500,
                   "Failed to load patch notes: HTTP Error 500: Internal Server Error"},
        StatusCase{"not_modified", 304, "Failed to load patch notes: HTTP Error 304: Not Modified"},
        StatusCase{
            "redirect_without_location", 300,
            "Failed to load patch notes: HTTP Error 300: Multiple Choice"}),  // cpp-httplib's
                                                                              // phrase
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FeedTest, MissingPathGivesNotFound) {
    EXPECT_EQ(failure(server.url("/nothing-here.xml")),
              "Failed to load patch notes: HTTP Error 404: Not Found");
}

// The phrase is not the usual one for 404, which shows that it is taken from the answer and not
// looked up from the number.
TEST_F(FeedTest, ReasonPhraseComesFromTheStatusLine) {
    const ScriptedServer scripted("HTTP/1.1 404 Gone Fishing\r\nContent-Length: 4\r\n\r\nnope");
    EXPECT_EQ(failure(scripted.url()), "Failed to load patch notes: HTTP Error 404: Gone Fishing");
}

TEST_F(FeedTest, EmptyReasonPhraseIsKeptEmpty) {
    // The space after 503 belongs to the status line even when the phrase is empty, and the
    // expected message likewise ends with a colon and a space.
    const ScriptedServer scripted("HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(failure(scripted.url()), "Failed to load patch notes: HTTP Error 503: ");
}

// The head promises 100 bytes that are held back. A client that wanted the body would wait until
// they were sent, which held_part_sent() would show; one that stops at the status hangs up first.
// The two cases cover both forms of the status message.
TEST_F(FeedTest, RefusedStatusesLeaveTheBodyUnread) {
    const std::string body(100, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 202 Accepted\r\nContent-Length: 100\r\n\r\n",
         "Failed to load patch notes (HTTP 202)."},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n",
         "Failed to load patch notes: HTTP Error 404: Not Found"},
    };
    for (const auto& [head, message] : cases) {
        SCOPED_TRACE(head);
        const ScriptedServer scripted(head, body);
        EXPECT_EQ(failure(scripted.url()), message);
        EXPECT_FALSE(scripted.held_part_sent());
    }
}

TEST_F(FeedTest, BodyCutShortIsALoadFailure) {
    // Promises 500 bytes but sends 14 and closes. The failure must be one of loading and not of
    // parsing, so the shortfall is noticed before the fragment reaches the XML parser.
    const ScriptedServer scripted("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<rss><channel>");
    EXPECT_THAT(failure(scripted.url()), StartsWith("Failed to load patch notes: "));
}

// A feed that never ends, or is far too long for one, stops at the limit with one line; one
// exactly at the limit is read.
TEST_F(FeedTest, BodyPastTheSizeLimitIsALoadFailure) {
    const std::string body(100000, 'x');
    // With Content-Length the size is known in advance; with Connection: close the body ends only
    // when the connection does, so the bytes have to be counted as they arrive. The limit must
    // hold for both.
    for (const char* framing : {"Content-Length: 100000\r\n", "Connection: close\r\n"}) {
        SCOPED_TRACE(framing);
        const std::string answer = std::string("HTTP/1.1 200 OK\r\n") + framing + "\r\n" + body;
        const ScriptedServer over(answer);
        try {
            // The body is 100000 bytes, so a limit of 99999 is passed by one byte, while the
            // 100000 used below is met exactly. open_feed returns the bytes without parsing them,
            // so the body need not be XML.
            patcher::notes::detail::open_feed(over.url(), std::chrono::milliseconds(5000), 99999);
            ADD_FAILURE() << "a body over the limit was accepted";
        } catch (const FeedError& error) {
            EXPECT_STREQ(error.what(),
                         "Failed to load patch notes: The feed is larger than 99999 bytes");
        }
        const ScriptedServer exact(answer);
        EXPECT_EQ(
            patcher::notes::detail::open_feed(exact.url(), std::chrono::milliseconds(5000), 100000),
            body);
    }
}

TEST_F(FeedTest, StalledAnswerIsALoadFailure) {
    // With a wait limit of one second; the rest of the answer would come five seconds later.
    const std::chrono::milliseconds limit(1000);
    // The first case sends nothing at all, so the wait for the status line has to time out; the
    // second stalls inside the body, after 5 of 100 bytes.
    const std::pair<const char*, std::string> cases[] = {
        {"nothing after the request", ""},
        {"headers, then nothing", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<rss>"},
    };
    for (const auto& [name, head] : cases) {
        SCOPED_TRACE(name);
        const ScriptedServer scripted(head, std::string(100, 'x'));
        try {
            patcher::notes::detail::open_feed(scripted.url(), limit);
            ADD_FAILURE() << "the stalled answer was accepted";
        } catch (const FeedError& error) {
            EXPECT_THAT(error.what(), StartsWith("Failed to load patch notes: "));
            // Tells a timeout from a refused status, whose messages all contain "HTTP".
            EXPECT_THAT(error.what(), Not(HasSubstr("HTTP")));
        }
        EXPECT_FALSE(scripted.held_part_sent());
    }
}

TEST_F(FeedTest, SlowButSteadyAnswerIsRead) {
    // A byte every 1.4 s: under a byte a second, yet every wait well within a 3 s limit.
    const std::string body = "<rss>";
    std::vector<ScriptedServer::Later> later;
    // Five bytes at 1400 ms each take about 7 seconds, more than twice the limit passed to
    // open_feed. The test passes only if the limit applies to each wait for data and not to the
    // whole transfer.
    for (const char c : body) later.push_back({std::chrono::milliseconds(1400), std::string(1, c)});
    const ScriptedServer scripted("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", later);
    EXPECT_EQ(patcher::notes::detail::open_feed(scripted.url(), std::chrono::milliseconds(3000)),
              body);
}

TEST_F(FeedTest, RefusedConnectionIsALoadFailure) {
    // A bound socket that never listens refuses connections, and keeps its port from others.
    start_sockets();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/feed.xml";

    // The holder stays open during the fetch, so no other program can take the port and answer. It
    // is closed before the checks, as the message is all they need.
    const std::string message = failure(url);
    close_socket(holder);
    EXPECT_THAT(message, StartsWith("Failed to load patch notes: "));
    EXPECT_THAT(message, HasSubstr(std::to_string(ntohs(address.sin_port))));
}

// The first hop gives only a path, to be resolved against the current server, and the second a
// full URL. The recorded list shows that each address was asked for once, in order, with GET.
TEST_F(FeedTest, FollowsRedirects) {
    server.redirect("/old/feed.xml", "/moved", 301);
    server.redirect("/moved", server.url("/updates/feed.xml"), 302);
    server.serve("/updates/feed.xml", rss(rss_item(1)));

    EXPECT_THAT(fetch_patch_notes_entries(server.url("/old/feed.xml")),
                ElementsAre(PatchNotesEntry("Patch 1", "", {text("Note 1")})));
    EXPECT_THAT(server.requests(),
                ElementsAre("GET /old/feed.xml", "GET /moved", "GET /updates/feed.xml"));
}

TEST_F(FeedTest, RedirectsOnlyToHttp) {
    const patcher::test::TempDir dir;
    // The local file holds a feed that would parse, so following the file URL would return an
    // entry and failure() would report it. The scheme has to be refused both as a redirect target
    // and as the address first given.
    const auto local = dir.write("feed.xml", rss(rss_item(1)));
    server.redirect("/feed.xml", "file://" + local.string(), 302);
    EXPECT_THAT(failure(server.url("/feed.xml")), StartsWith("Failed to load patch notes: "));
    EXPECT_THAT(failure("file://" + local.string()), StartsWith("Failed to load patch notes: "));
}

TEST_F(FeedTest, EndlessRedirectsEnd) {
    server.redirect("/loop", "/loop", 302);
    EXPECT_THAT(failure(server.url("/loop")), StartsWith("Failed to load patch notes: "));
    // One first request and at most twenty followed redirects. The bound leaves room for a lower
    // limit in the client but not for a higher one.
    EXPECT_LE(server.requests().size(), 21u);
}

}  // namespace
