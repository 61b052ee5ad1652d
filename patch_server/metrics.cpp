/*
 * Counts requests, admissions and bundles in relaxed atomics and turns the totals into Prometheus
 * text. request_done, admitted, turned_away and bundle_laid_out add to the counters as events
 * happen; render reads them back and mixes in the MetricsSnapshot its caller filled. Durations go
 * into two histograms, which keep separate bucket counts and add them up on output. counts_ runs
 * parallel to the route list given to the constructor, with one more slot for requests outside
 * that list. The counters are read one after another, so related figures in one scrape may differ
 * by events in flight.
 */
#include "patch_server/metrics.hpp"

#include <cstdio>

#include "patcher_version.h"

namespace patcher::server {

namespace {

// Enough because each counter stands on its own: no increment is lost, and no reader relies on one
// counter to learn that another has been updated.
constexpr auto RELAXED = std::memory_order_relaxed;

// Label values escape the backslash, the quotation mark and the line feed.
std::string label(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // These three characters are ASCII, so going byte by byte leaves UTF-8 sequences whole.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            // A raw line feed would end the sample line in the middle of the label value.
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Goes once before the samples of a name. The help text is written as it stands, so it must not
// hold a line feed.
void header(std::string& out, const std::string& name, const char* type, const std::string& help) {
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// labels is the finished text between the braces, with its values already passed through label();
// empty means no braces.
void sample(std::string& out, const std::string& name, const std::string& labels, double value) {
    char number[64];
    // Seventeen significant digits are enough to read back the same double.
    std::snprintf(number, sizeof number, "%.17g", value);
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += number;
    out += '\n';
}

// A separate overload for counts: through a double, integers above 2^53 would lose their last
// digits.
void sample(std::string& out, const std::string& name, const std::string& labels,
            std::uint64_t value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

void gauge(std::string& out, const std::string& name, const std::string& help,
           std::uint64_t value) {
    header(out, name, "gauge", help);
    sample(out, name, "", value);
}

void counter(std::string& out, const std::string& name, const std::string& help,
             std::uint64_t value) {
    header(out, name, "counter", help);
    sample(out, name, "", value);
}

}  // namespace

// bounds must ascend, since observe stops at the first one that fits. bounds_ is declared before
// counts_, so its size is known when the array is allocated; the trailing () zeroes the counts.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<std::uint64_t>[bounds_.size() + 1]()) {}

// Raises one bucket only; render does the adding up. With bounds 1, 2, 5, a value of exactly 2 s
// stops at index 1, the bucket up to 2, because bounds are inclusive. A value above the last bound
// ends at bounds_.size(), the +Inf slot.
void Histogram::observe(std::chrono::duration<double> value) {
    std::size_t i = 0;
    while (i < bounds_.size() && value.count() > bounds_[i]) ++i;
    counts_[i].fetch_add(1, RELAXED);
    // Kept in whole microseconds so that an integer fetch_add will do: 1.5 s adds 1500000.
    // Negative durations count as 0, as converting a negative double to an unsigned type is
    // undefined.
    sum_us_.fetch_add(static_cast<std::uint64_t>(std::max(0.0, value.count()) * 1e6), RELAXED);
}

// Turns the separate counts into running totals. With bounds 1, 2, 5 and values of 2, 2 and 4 s,
// the counts 0, 2, 1 come out as 0, 2, 3, and +Inf as 3.
void Histogram::render(std::string& out, const std::string& name, const std::string& help) const {
    header(out, name, "histogram", help);
    std::uint64_t cumulative = 0;
    char bound[32];
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
        cumulative += counts_[i].load(RELAXED);
        // %g gives the short form, 0.1, where the %.17g of sample() would print
        // 0.10000000000000001 as the bucket's name.
        std::snprintf(bound, sizeof bound, "%g", bounds_[i]);
        sample(out, name + "_bucket", "le=\"" + std::string(bound) + "\"", cumulative);
    }
    cumulative += counts_[bounds_.size()].load(RELAXED);
    sample(out, name + "_bucket", "le=\"+Inf\"", cumulative);
    sample(out, name + "_sum", "", static_cast<double>(sum_us_.load(RELAXED)) / 1e6);
    // Uses the running total, not a counter of its own, so _count equals the +Inf bucket even
    // while observe runs on another thread.
    sample(out, name + "_count", "", cumulative);
}

// The order of routes matters: CompletedRequest::route is an index into it. counts_ takes its size
// from routes_, the member, because the parameter has been moved from by then.
ServerMetrics::ServerMetrics(std::vector<RouteName> routes)
    : routes_(std::move(routes)),
      counts_(routes_.size() + 1),
      // A client asks again every 2 to 60 s; waits of an hour happen on a big patch day.
      queue_wait_({1, 2, 5, 10, 30, 60, 120, 300, 600, 1800, 3600}),
      // From a bundle request's first byte to the last byte of its answer.
      bundle_seconds_({0.1, 0.5, 1, 5, 10, 30, 60, 300, 900, 1800, 3600}),
      started_(std::chrono::system_clock::now()) {}

void ServerMetrics::request_done(const CompletedRequest& done) {
    // A negative or too large index goes to the extra last slot, which render labels
    // route="other".
    const std::size_t route =
        done.route >= 0 && static_cast<std::size_t>(done.route) < routes_.size()
            ? static_cast<std::size_t>(done.route)
            : routes_.size();
    RouteCounts& counts = counts_[route];
    // Status 404 lands at index 304. A status outside 100 to 599 gets no status count, but its
    // bytes and its cut are still counted below.
    if (done.status >= FIRST_STATUS && done.status < FIRST_STATUS + STATUSES)
        counts.by_status[done.status - FIRST_STATUS].fetch_add(1, RELAXED);
    counts.bytes.fetch_add(done.body_bytes, RELAXED);
    if (done.cut()) counts.cut.fetch_add(1, RELAXED);
    // The size test must come first, as the extra slot has no entry in routes_. Other statuses on
    // a bundle route, such as a 503, are not bundles and would distort the durations.
    if (route < routes_.size() && routes_[route].bundle &&
        (done.status == 200 || done.status == 206)) {
        // Index 0 is whole, 1 is cut. The duration is recorded for both, so the histogram also
        // holds bundles that ended early.
        bundles_sent_[done.cut() ? 1 : 0].fetch_add(1, RELAXED);
        bundle_seconds_.observe(done.duration);
    }
}

void ServerMetrics::admitted(bool new_session,
                             std::optional<std::chrono::milliseconds> queue_wait) {
    (new_session ? admitted_new_ : admitted_existing_).fetch_add(1, RELAXED);
    // Milliseconds convert to seconds here: 2500 ms is observed as 2.5 and falls in the bucket up
    // to 5. A request that did not queue adds nothing, not a zero.
    if (queue_wait) queue_wait_.observe(*queue_wait);
}

void ServerMetrics::turned_away() {
    turned_away_.fetch_add(1, RELAXED);
}

// Dividing the growth of the files counter by that of the bundles counter gives the mean bundle
// size.
void ServerMetrics::bundle_laid_out(std::size_t files) {
    bundles_built_.fetch_add(1, RELAXED);
    bundle_files_.fetch_add(files, RELAXED);
}

// Changes no counter, so scrapes may overlap each other and the request path.
std::string ServerMetrics::render(const MetricsSnapshot& now) const {
    std::string out;
    header(out, "patch_server_requests_total", "counter",
           "Requests answered, by route and status.");
    // Runs over counts_, not routes_, to include the extra slot.
    for (std::size_t r = 0; r < counts_.size(); ++r) {
        const std::string route = r < routes_.size()
                                      ? "method=\"" + label(routes_[r].method) + "\",route=\"" +
                                            label(routes_[r].path) + "\""
                                      : std::string("method=\"\",route=\"other\"");
        // Zero counts are left out; otherwise each route would write 500 lines.
        for (unsigned i = 0; i < STATUSES; ++i) {
            if (const std::uint64_t n = counts_[r].by_status[i].load(RELAXED))
                sample(out, "patch_server_requests_total",
                       route + ",status=\"" + std::to_string(FIRST_STATUS + i) + "\"", n);
        }
    }
    // Writes one sample per route, zeros included; value picks the number out of a RouteCounts.
    const auto per_route = [&](const std::string& name, const char* type, const std::string& help,
                               auto value) {
        header(out, name, type, help);
        for (std::size_t r = 0; r < counts_.size(); ++r) {
            const std::string labels = r < routes_.size()
                                           ? "method=\"" + label(routes_[r].method) +
                                                 "\",route=\"" + label(routes_[r].path) + "\""
                                           : std::string("method=\"\",route=\"other\"");
            sample(out, name, labels, value(counts_[r]));
        }
    };
    per_route("patch_server_sent_bytes_total", "counter", "Body bytes sent, by route.",
              [](const RouteCounts& c) { return c.bytes.load(RELAXED); });
    per_route("patch_server_cut_answers_total", "counter",
              "Answers that ended before their last byte, by route.",
              [](const RouteCounts& c) { return c.cut.load(RELAXED); });

    counter(out, "patch_server_bundles_built_total", "Bundles laid out for an answer.",
            bundles_built_.load(RELAXED));
    counter(out, "patch_server_bundle_files_total", "Files in the bundles laid out.",
            bundle_files_.load(RELAXED));
    header(out, "patch_server_bundles_sent_total", "counter",
           "Bundle answers that ended, whole or cut.");
    sample(out, "patch_server_bundles_sent_total", "outcome=\"whole\"",
           bundles_sent_[0].load(RELAXED));
    sample(out, "patch_server_bundles_sent_total", "outcome=\"cut\"",
           bundles_sent_[1].load(RELAXED));
    bundle_seconds_.render(out, "patch_server_bundle_seconds",
                           "Time from a bundle request to the end of its answer.");

    header(out, "patch_server_admissions_total", "counter", "Requests the session gate let in.");
    sample(out, "patch_server_admissions_total", "session=\"new\"", admitted_new_.load(RELAXED));
    sample(out, "patch_server_admissions_total", "session=\"existing\"",
           admitted_existing_.load(RELAXED));
    counter(out, "patch_server_busy_answers_total",
            "Requests answered 503 with a place in the queue.", turned_away_.load(RELAXED));
    queue_wait_.render(out, "patch_server_queue_wait_seconds",
                       "Time clients waited in the queue before they were let in.");
    // An absent value drops the whole metric, so that a store out of reach does not look like zero
    // sessions.
    if (now.sessions)
        gauge(out, "patch_server_sessions", "Sessions holding a slot.", *now.sessions);
    if (now.queued)
        gauge(out, "patch_server_queue_length", "Clients waiting in the queue.", *now.queued);
    gauge(out, "patch_server_session_slots", "Session slots (0: no limit).", now.session_slots);
    if (now.redis_up)
        gauge(out, "patch_server_redis_up", "Whether Redis answered this scrape.",
              *now.redis_up ? 1 : 0);
    counter(out, "patch_server_redis_errors_total",
            "Gate calls that failed because Redis could not be reached.", now.redis_errors);

    gauge(out, "patch_server_open_connections", "Client connections open.", now.open_connections);
    gauge(out, "patch_server_running_requests", "Requests being read or answered.",
          now.running_requests);
    gauge(out, "patch_server_catalog_files", "Files published.", now.catalog_files);
    gauge(out, "patch_server_catalog_bytes", "Bytes of the files published.", now.catalog_bytes);
    gauge(out, "patch_server_draining",
          "Whether the server is finishing its transfers before it stops.", now.draining ? 1 : 0);
    header(out, "patch_server_start_time_seconds", "gauge",
           "When the process started, in seconds since the epoch.");
    // A double, so this takes the overload that keeps the fraction of a second.
    sample(out, "patch_server_start_time_seconds", "",
           std::chrono::duration<double>(started_.time_since_epoch()).count());
    header(out, "patch_server_build_info", "gauge", "The program's version.");
    // The type is spelled out because a plain 1 is an int, which converts equally well to double
    // and uint64_t and would make the call ambiguous.
    sample(out, "patch_server_build_info", "version=\"" PATCHER_VERSION "\"", std::uint64_t{1});
    return out;
}

}  // namespace patcher::server
