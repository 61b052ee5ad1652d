// How make_zip hands member names to libarchive's writer so that non-ASCII names are stored as
// UTF-8 with the language-encoding flag (bit 11): through a UTF-8 locale on this thread on
// POSIX systems, as wide text and the writer's "hdrcharset" on Windows.
#pragma once

#include <string>

struct archive;
struct archive_entry;

namespace patcher::test::detail {

class ZipWriterNames {
  public:
    ZipWriterNames();
    ZipWriterNames(const ZipWriterNames&) = delete;
    ZipWriterNames& operator=(const ZipWriterNames&) = delete;
    ~ZipWriterNames();

    void set_options(archive* writer) const;
    void set_name(archive_entry* entry, const std::string& utf8_name) const;

  private:
    void* own_ = nullptr;
    void* previous_ = nullptr;
};

}  // namespace patcher::test::detail
