// The values that carry patch notes from the feed reader to the notes pane.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace patcher::notes {

// One paragraph ("text", depth 0) or list item ("bullet", depth = nesting level) of a note.
// The text is never empty and carries no white space at either end.
class PatchNotesLine {
  public:
    PatchNotesLine(std::string kind, int depth, std::string text)
        : kind_(std::move(kind)), depth_(depth), text_(std::move(text)) {}

    const std::string& kind() const noexcept { return kind_; }
    int depth() const noexcept { return depth_; }
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const PatchNotesLine&, const PatchNotesLine&) = default;

  private:
    std::string kind_;
    int depth_;
    std::string text_;
};

// One feed item: its title (never empty), its display date (may be empty) and its body lines.
class PatchNotesEntry {
  public:
    PatchNotesEntry(std::string title, std::string date, std::vector<PatchNotesLine> lines)
        : title_(std::move(title)), date_(std::move(date)), lines_(std::move(lines)) {}

    const std::string& title() const noexcept { return title_; }
    const std::string& date() const noexcept { return date_; }
    const std::vector<PatchNotesLine>& lines() const noexcept { return lines_; }

    friend bool operator==(const PatchNotesEntry&, const PatchNotesEntry&) = default;

  private:
    std::string title_;
    std::string date_;
    std::vector<PatchNotesLine> lines_;
};

}  // namespace patcher::notes
