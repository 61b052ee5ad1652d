// Fetches the patch-notes feed over HTTP and reads its RSS 2.0 or Atom items into entries.
#include "patcher_client/notes/feed.hpp"

#include <curl/curl.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/notes/dates.hpp"
#include "patcher_client/notes/markup.hpp"

namespace patcher::notes {

namespace {

constexpr long MAX_REDIRECTS = 20;
constexpr const char* ATOM_NAMESPACE = "http://www.w3.org/2005/Atom";
constexpr const char* DEFAULT_TITLE = "Change Log";
// libxml2 refuses entity nesting deeper than this itself; the walk below never goes further.
constexpr int MAX_ENTITY_DEPTH = 40;
// The parser leaves entity references in place (no XML_PARSE_NOENT), so its own expansion
// limits never apply: the fields read below follow them instead, within the length libxml2
// allows one text node without XML_PARSE_HUGE. One small entity referenced many times would
// otherwise turn a feed of a few hundred kilobytes into gigabytes.
constexpr std::size_t MAX_ENTITY_TEXT = XML_MAX_TEXT_LENGTH;

struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct XmlParserContextDeleter {
    void operator()(xmlParserCtxt* context) const noexcept { xmlFreeParserCtxt(context); }
};
using XmlParserContext = std::unique_ptr<xmlParserCtxt, XmlParserContextDeleter>;

struct XmlDocDeleter {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocDeleter>;

using Clock = std::chrono::steady_clock;

// What one transfer collects; filled by the callbacks below.
struct Transfer {
    CURL* handle = nullptr;
    int status = 0;      // code of the latest status line
    std::string reason;  // reason phrase of the latest status line
    std::string body;
    bool body_refused = false;  // the final status was not 200, so the body was not read
    // The wait for data: from the request on a connection, and again after each piece received.
    std::chrono::milliseconds wait_limit{0};
    std::optional<Clock::time_point> last_data;  // none while connecting (the connect limit)
    curl_off_t received = 0;                     // body bytes so far, ignored ones included
    bool timed_out = false;
    std::size_t max_body = 0;
    bool too_large = false;
};

long response_code(CURL* handle) noexcept {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// libcurl has no accessor for the reason phrase: keep the text after the code of the latest
// status line. Every hop of a redirect chain starts a new one.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.last_data = Clock::now();
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        // End of a header block. Final statuses other than 200 end the transfer before any body
        // byte is read. A 1xx or a followed 3xx is not final; a 3xx that is, is refused in on_body.
        if ((transfer.status >= 201 && transfer.status <= 299) || transfer.status >= 400) {
            transfer.body_refused = true;
            return 0;
        }
    } else if (line.starts_with("HTTP/")) {
        transfer.status = 0;
        transfer.reason.clear();
        const std::size_t code_begin = line.find(' ');
        const std::size_t reason_begin =
            code_begin == std::string_view::npos ? code_begin : line.find(' ', code_begin + 1);
        if (code_begin != std::string_view::npos && code_begin + 4 <= line.size()) {
            for (const char c : line.substr(code_begin + 1, 3)) {
                if (c < '0' || c > '9') break;
                transfer.status = transfer.status * 10 + (c - '0');
            }
        }
        if (reason_begin != std::string_view::npos) {
            std::string_view reason = line.substr(reason_begin + 1);
            while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
                reason.remove_suffix(1);
            }
            try {
                transfer.reason.assign(reason);
            } catch (...) {
                return 0;
            }
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.last_data = Clock::now();
    // Only a 200 answer's body is read; a final 3xx that was not followed ends here.
    if (response_code(transfer.handle) != 200) {
        transfer.body_refused = true;
        return 0;
    }
    if (size * count > transfer.max_body - transfer.body.size()) {
        transfer.too_large = true;
        return 0;
    }
    try {
        transfer.body.append(data, size * count);
    } catch (...) {
        return 0;
    }
    return size * count;
}

// Called once a connection is ready, before each request (each hop of a redirect) is sent.
int on_request(void* user, char*, char*, int, int) noexcept {
    static_cast<Transfer*>(user)->last_data = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Called about once a second at least, and as data comes in. libcurl's low-speed limit averages
// over a window, which lets a short stall after a burst pass and stops an answer that comes in
// slowly but steadily; this limits each wait instead. dlnow also counts the body of a redirect
// answer, which is never written.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const Clock::time_point now = Clock::now();
    if (dlnow != transfer.received) {
        transfer.received = dlnow;
        transfer.last_data = now;
    }
    if (transfer.last_data && now - *transfer.last_data >= transfer.wait_limit) {
        transfer.timed_out = true;
        return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

std::string describe_wait_limit(std::chrono::milliseconds limit) {
    return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " seconds"
                                     : std::to_string(limit.count()) + " milliseconds";
}

[[noreturn]] void fail_to_load(const std::string& description) {
    throw FeedError("Failed to load patch notes: " + description);
}

// The first error the parser reports for one document; later ones are usually consequences.
struct FirstParseError {
    bool seen = false;
    std::string message;
    int line = 0;
    int column = 0;
};

// libxml2 messages end in a line feed and some span two lines; a failure is described in one.
std::string one_line(const char* message) {
    std::string line;
    for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r') {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += *c;
        }
    }
    line = std::string(detail::trim_white_space(line));
    return line.empty() ? "Document is not well-formed" : line;
}

// Structured error handler of one parser context; data is the context itself (SAX2 passes
// ctxt->userData, which is the context), and _private points to that context's FirstParseError.
void keep_first_error(void* data, xmlError* error) noexcept {
    const auto* context = static_cast<const xmlParserCtxt*>(data);
    if (context == nullptr || context->_private == nullptr || error == nullptr ||
        error->level < XML_ERR_ERROR) {
        return;
    }
    auto& first = *static_cast<FirstParseError*>(context->_private);
    if (first.seen) return;
    try {
        first.message = one_line(error->message);
    } catch (...) {
        return;
    }
    first.seen = true;
    first.line = error->line;
    first.column = error->int2;
}

[[noreturn]] void fail_to_parse(const std::string& description) {
    throw FeedError("Failed to parse patch notes feed: " + description);
}

// Parses the body as an XML document. The encoding comes from the document (UTF-8 without a
// declaration); no network access, no external DTD, no entity substitution by the parser
// (XML_PARSE_NOENT would load external entities), so no file or URL is ever read.
XmlDocument parse_feed(std::string_view body) {
    if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        fail_to_parse("the document is too large");
    }
    xmlInitParser();
    XmlParserContext context(xmlNewParserCtxt());
    if (!context || context->sax == nullptr) fail_to_parse("out of memory");
    // Errors go to this context's own handler: nothing printed, no global handler state.
    FirstParseError first_error;
    context->_private = &first_error;
    context->sax->serror = &keep_first_error;
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    XmlDocument doc(xmlCtxtReadMemory(context.get(), body.data(), static_cast<int>(body.size()),
                                      nullptr, nullptr, options));
    // Namespace faults (an undeclared prefix) leave no way to name an element: refused too.
    if (!doc || !context->wellFormed || !context->nsWellFormed || first_error.seen) {
        if (!first_error.seen) {
            const xmlError& last = context->lastError;
            first_error.message = one_line(last.message);
            first_error.line = last.line;
            first_error.column = last.int2;
        }
        fail_to_parse(first_error.message + ": line " + std::to_string(first_error.line) +
                      ", column " + std::to_string(first_error.column));
    }
    if (xmlDocGetRootElement(doc.get()) == nullptr) fail_to_parse("Document has no root element");
    return doc;
}

bool has_name(const xmlNode* node, const char* local_name, const char* namespace_uri) {
    if (node->type != XML_ELEMENT_NODE ||
        std::strcmp(reinterpret_cast<const char*>(node->name), local_name) != 0) {
        return false;
    }
    if (namespace_uri == nullptr) return node->ns == nullptr;
    return node->ns != nullptr && node->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(node->ns->href), namespace_uri) == 0;
}

const xmlNode* first_child_named(const xmlNode* parent, const char* local_name,
                                 const char* namespace_uri) {
    for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (has_name(child, local_name, namespace_uri)) return child;
    }
    return nullptr;
}

// What the entity references of one document may still add to its fields: bytes of text, and
// one unit for every reference followed (so that references to empty text cost something).
struct EntityBudget {
    std::size_t left = MAX_ENTITY_TEXT;

    // reference: the entity reference in the document that the text comes through.
    void spend(std::size_t amount, const xmlNode* reference) {
        if (amount <= left) {
            left -= amount;
            return;
        }
        fail_to_parse("Entity references expand to more than " + std::to_string(MAX_ENTITY_TEXT) +
                      " bytes: line " + std::to_string(xmlGetLineNo(reference)));
    }
};

// Appends the character data of the sibling run starting at node up to the first element;
// entity references are followed into their replacement text (reference: the document's
// reference that led into it, at depth > 0). Returns true at an element.
bool append_text_before_element(const xmlNode* node, std::string& out, EntityBudget& budget,
                                int depth = 0, const xmlNode* reference = nullptr) {
    for (; node != nullptr; node = node->next) {
        switch (node->type) {
            case XML_ELEMENT_NODE:
                return true;
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                if (node->content != nullptr) {
                    const char* text = reinterpret_cast<const char*>(node->content);
                    const std::size_t length = std::strlen(text);
                    if (depth > 0) budget.spend(length, reference);
                    out.append(text, length);
                }
                break;
            case XML_ENTITY_REF_NODE:
                // External entities are never loaded, so they have no children here.
                if (depth < MAX_ENTITY_DEPTH) {
                    const xmlNode* site = depth == 0 ? node : reference;
                    budget.spend(1, site);
                    const xmlEntity* entity = xmlGetDocEntity(node->doc, node->name);
                    if (entity != nullptr && append_text_before_element(entity->children, out,
                                                                        budget, depth + 1, site)) {
                        return true;
                    }
                }
                break;
            default:  // comments and processing instructions carry no character data
                break;
        }
    }
    return false;
}

struct Candidate {
    const char* local_name;
    const char* namespace_uri;  // nullptr: no namespace
};

// The first candidate whose first matching child has text before its own first child element.
std::optional<std::string> read_field(const xmlNode* item,
                                      std::initializer_list<Candidate> candidates,
                                      EntityBudget& budget) {
    for (const Candidate& candidate : candidates) {
        const xmlNode* child =
            first_child_named(item, candidate.local_name, candidate.namespace_uri);
        if (child == nullptr) continue;
        std::string text;
        append_text_before_element(child->children, text, budget);
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

std::vector<const xmlNode*> find_items(const xmlNode* root) {
    std::vector<const xmlNode*> items;
    if (const xmlNode* channel = first_child_named(root, "channel", nullptr)) {
        for (const xmlNode* child = channel->children; child != nullptr; child = child->next) {
            if (has_name(child, "item", nullptr)) items.push_back(child);
        }
        return items;
    }
    for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
        if (has_name(child, "entry", ATOM_NAMESPACE)) items.push_back(child);
    }
    return items;
}

// Unicode default lower-casing (root locale), for comparing a first paragraph with the title.
std::string lower_case(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

PatchNotesEntry read_entry(const xmlNode* item, EntityBudget& budget) {
    std::string title(detail::trim_white_space(
        read_field(item, {{"title", nullptr}, {"title", ATOM_NAMESPACE}}, budget).value_or("")));
    if (title.empty()) title = DEFAULT_TITLE;

    const auto date_text =
        read_field(item, {{"pubDate", nullptr}, {"updated", ATOM_NAMESPACE}}, budget);
    std::string date = date_text ? detail::format_patch_notes_date(*date_text) : std::string();

    const auto body = read_field(
        item, {{"description", nullptr}, {"summary", ATOM_NAMESPACE}, {"content", ATOM_NAMESPACE}},
        budget);
    std::vector<PatchNotesLine> lines =
        body ? detail::parse_patch_notes_snippet(*body) : std::vector<PatchNotesLine>{};

    // A first paragraph that only repeats the title is dropped; a bullet never is.
    if (!lines.empty() && lines.front().kind() == "text" &&
        lower_case(detail::trim_white_space(lines.front().text())) == lower_case(title)) {
        lines.erase(lines.begin());
    }
    return PatchNotesEntry(std::move(title), std::move(date), std::move(lines));
}

}  // namespace

namespace detail {

// The easy handle, and with it the connection, is released on every path.
std::string open_feed(const std::string& url, std::chrono::milliseconds wait_limit,
                      std::size_t max_bytes) {
    CurlHandle handle(curl_easy_init());
    if (!handle) fail_to_load("could not start an HTTP request");
    CURL* const curl = handle.get();

    Transfer transfer;
    transfer.handle = curl;
    transfer.wait_limit = wait_limit;
    transfer.max_body = max_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};

    const auto set = [&](CURLoption option, auto value) {
        if (const CURLcode code = curl_easy_setopt(curl, option, value); code != CURLE_OK) {
            fail_to_load(curl_easy_strerror(code));
        }
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);  // called from a background thread
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);  // unlimited by default in libcurl 7.88
    // HTTP/1.1 so that the status line carries a reason phrase (HTTP/2 has none).
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The limit for connecting and for each wait for data; the whole transfer is not bounded.
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(wait_limit.count()));
    set(CURLOPT_PREREQFUNCTION, &on_request);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

    const CURLcode result = curl_easy_perform(curl);
    const long status = response_code(curl);

    // A final status other than 200 decides. A 3xx that failed (too many redirects) is the
    // transfer's fault, not the status's.
    if (status >= 201 && status <= 299) {
        throw FeedError("Failed to load patch notes (HTTP " + std::to_string(status) + ").");
    }
    const bool status_is_error = status != 0 && status != 200 &&
                                 (status >= 400 || result == CURLE_OK || transfer.body_refused);
    if (status_is_error)
        fail_to_load("HTTP Error " + std::to_string(status) + ": " + transfer.reason);
    if (transfer.timed_out) {
        fail_to_load("No data received for " + describe_wait_limit(wait_limit));
    }
    if (transfer.too_large) {
        fail_to_load("The feed is larger than " + std::to_string(max_bytes) + " bytes");
    }
    if (result != CURLE_OK) {
        fail_to_load(error_buffer[0] != '\0' ? std::string(error_buffer)
                                             : curl_easy_strerror(result));
    }
    if (status != 200) fail_to_load("no HTTP answer was received");
    return std::move(transfer.body);
}

std::vector<PatchNotesEntry> parse_patch_notes_feed(std::string_view body, int limit) {
    if (limit < 1) throw std::invalid_argument("the patch notes limit must be at least 1");
    const XmlDocument doc = parse_feed(body);
    const std::vector<const xmlNode*> items = find_items(xmlDocGetRootElement(doc.get()));
    if (items.empty()) throw FeedError("No patch notes found.");

    std::vector<PatchNotesEntry> entries;
    const std::size_t count = std::min(items.size(), static_cast<std::size_t>(limit));
    entries.reserve(count);
    EntityBudget budget;
    for (std::size_t i = 0; i < count; ++i) entries.push_back(read_entry(items[i], budget));
    return entries;
}

}  // namespace detail

std::vector<PatchNotesEntry> fetch_patch_notes_entries(const std::string& feed_url, int limit) {
    if (limit < 1) throw std::invalid_argument("the patch notes limit must be at least 1");
    if (feed_url.empty()) throw FeedError("Patch notes feed URL is not configured.");

    return detail::parse_patch_notes_feed(detail::open_feed(feed_url), limit);
}

}  // namespace patcher::notes
