// Reads the patch-notes feed (RSS 2.0 or Atom) into entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/notes/records.hpp"

namespace patcher::notes {

// what() is the message the notes pane shows unchanged.
class FeedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Fetches the feed once and returns between 1 and limit entries in feed order.
std::vector<PatchNotesEntry> fetch_patch_notes_entries(const std::string& feed_url, int limit = 5);

namespace detail {

// How long connecting, and each wait for data, may take.
inline constexpr std::chrono::milliseconds FEED_WAIT_LIMIT{10'000};

// A feed is a few items of text; a body past this is not one, and must not take the
// machine's memory.
inline constexpr std::size_t MAX_FEED_BYTES = std::size_t{64} << 20;

// One GET of the feed URL (wait_limit for connecting and for each network wait, redirects
// followed, TLS verified). Returns the whole body of a 200 answer; every other outcome,
// including a body longer than max_bytes, throws FeedError with its "Failed to load patch
// notes..." message. The body of any other status is never read.
std::string open_feed(const std::string& url,
                      std::chrono::milliseconds wait_limit = FEED_WAIT_LIMIT,
                      std::size_t max_bytes = MAX_FEED_BYTES);

// Reads a feed document held in memory into its first `limit` entries (limit >= 1). Throws
// FeedError: "Failed to parse patch notes feed: ..." or "No patch notes found.".
std::vector<PatchNotesEntry> parse_patch_notes_feed(std::string_view body, int limit);

}  // namespace detail
}  // namespace patcher::notes
