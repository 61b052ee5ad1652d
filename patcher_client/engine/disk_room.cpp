/*
 * Turns the planned writes into byte totals and holds the worst moment's extra disk use against
 * the free space. disk_need() works out the figures, require_room() throws PatchError when their
 * peak does not fit, and format_size() words both sizes for that message. No state is kept between
 * calls.
 */
#include "patcher_client/engine/disk_room.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>

#include "patcher_client/engine/platform.hpp"

namespace patcher::engine::detail {

DiskNeed disk_need(const std::vector<WriteGroup>& groups) {
    DiskNeed need;
    std::uint64_t transient = 0;
    for (const WriteGroup& group : groups) {
        // What a file on its way adds beyond its own growth: its old copy, which goes only once
        // the new one is in place (a file that shrinks takes its whole new size meanwhile).
        std::vector<std::uint64_t> beside;
        std::uint64_t group_remaining = 0;
        for (const NeededFile& file : group.files) {
            // Capped at size, so an overlong partial file gives 0 instead of wrapping round. With
            // size 100, partial 20 and old 50, remaining is 80, growth 30 and 50 goes beside;
            // alone in its group with nothing in flight, the file peaks at 80.
            const std::uint64_t remaining = file.size - std::min(file.partial, file.size);
            need.download += remaining;
            group_remaining += remaining;
            need.patches |= file.patched;
            ++need.files;
            const std::uint64_t growth = remaining - std::min(file.old, remaining);
            need.peak += growth;
            beside.push_back(remaining - growth);
        }
        // Whichever files overlap, the largest at_once old copies bound what they add. The cap
        // keeps the sort's middle iterator inside the vector.
        const std::size_t at_once = std::min(group.at_once, beside.size());
        std::partial_sort(beside.begin(), beside.begin() + static_cast<std::ptrdiff_t>(at_once),
                          beside.end(), std::greater<>());
        for (std::size_t i = 0; i < at_once; ++i) transient += beside[i];
        transient += std::min(group.in_flight, group_remaining);
    }
    need.peak += transient;
    return need;
}

std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // 1023.96 KiB reads better as 1.0 MiB than as 1024.0 KiB.
    while (value >= 1023.95 && unit + 1 < std::size(UNITS)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

void require_room(const std::filesystem::path& local_root, const DiskNeed& need) {
    std::error_code ec;
    const std::optional<std::uint64_t> free = platform::free_space(local_root, ec);
    // Unknown free space passes, and so does a peak that exactly equals it.
    if (!free || need.peak <= *free) return;
    throw PatchError("Not enough free space in " + platform::utf8_of(local_root) +
                     ": the patch needs " + format_size(need.peak) + ", " + format_size(*free) +
                     " are free.");
}

}  // namespace patcher::engine::detail
