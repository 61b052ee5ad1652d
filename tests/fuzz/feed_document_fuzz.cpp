// Any document held in memory gives between 1 and `limit` entries, or a FeedError with one of
// the two messages a document can cause. The first byte picks the limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "patcher_client/notes/feed.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace patcher::notes;
    // Without a first byte there is no limit to read, and size - 1 below would wrap round to a
    // huge length.
    if (size == 0) return 0;
    // The remainder keeps the limit within 1 to 8: a byte of 10 gives 3. The document proper
    // starts at the second byte.
    const int limit = 1 + data[0] % 8;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        const auto entries = detail::parse_patch_notes_feed(body, limit);
        // An empty list counts as a failure, because a document without entries has to end in a
        // FeedError instead.
        FUZZ_CHECK(!entries.empty() && entries.size() <= static_cast<std::size_t>(limit),
                   "entry count");
        for (const auto& entry : entries) {
            FUZZ_CHECK(patcher::fuzz::is_trimmed_text(entry.title()), entry.title().c_str());
            // A date may be missing, unlike a title, but one that is present must be trimmed.
            FUZZ_CHECK(entry.date().empty() || patcher::fuzz::is_trimmed_text(entry.date()),
                       entry.date().c_str());
            for (const auto& line : entry.lines()) {
                FUZZ_CHECK(line.kind() == "text" || line.kind() == "bullet", "line kind");
                // Only bullets may be nested; a "text" line must have depth 0.
                FUZZ_CHECK(line.kind() == "bullet" || line.depth() == 0, "text line depth");
                FUZZ_CHECK(line.depth() >= 0, "negative depth");
                FUZZ_CHECK(patcher::fuzz::is_trimmed_text(line.text()), line.text().c_str());
            }
        }
    } catch (const FeedError& e) {
        // Only FeedError is caught, so any other exception type leaves the function and ends the
        // run as a failure.
        const std::string_view message = e.what();
        FUZZ_CHECK(message == "No patch notes found." ||
                       message.starts_with("Failed to parse patch notes feed: "),
                   e.what());
        FUZZ_CHECK(message.find('\n') == std::string_view::npos, e.what());
    }
    return 0;
}
