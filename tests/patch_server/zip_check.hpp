// Reads a zip held in memory with libarchive, the way the client reads bundles.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace patcher::test {

struct ZipMember {
    std::string name;
    std::string content;
    friend bool operator==(const ZipMember&, const ZipMember&) = default;
};

// seekable: the reader that trusts the central directory; otherwise the streaming reader that
// walks the local headers. Any warning (a bad CRC comes back as ARCHIVE_WARN) is a failure.
inline std::vector<ZipMember> read_zip(const std::string& bytes, bool seekable) {
    struct Closer {
        void operator()(archive* a) const noexcept { archive_read_free(a); }
    };
    // UTF-8 names need a UTF-8 character type; set for this thread only, as the client does.
    struct LocaleScope {
        locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        locale_t previous = utf8 ? uselocale(utf8) : nullptr;
        ~LocaleScope() {
            if (utf8) {
                uselocale(previous);
                freelocale(utf8);
            }
        }
    } locale_scope;
    std::unique_ptr<archive, Closer> a(archive_read_new());
    if (seekable) {
        archive_read_support_format_zip_seekable(a.get());
    } else {
        archive_read_support_format_zip_streamable(a.get());
    }
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        throw std::runtime_error(std::string("open: ") + archive_error_string(a.get()));
    }
    std::vector<ZipMember> members;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
            throw std::runtime_error(std::string("header: ") + archive_error_string(a.get()));
        ZipMember m;
        m.name = archive_entry_pathname_utf8(entry);
        char buffer[65536];
        for (;;) {
            const la_ssize_t got = archive_read_data(a.get(), buffer, sizeof buffer);
            if (got < 0)
                throw std::runtime_error(std::string("data: ") + archive_error_string(a.get()));
            if (got == 0) break;
            m.content.append(buffer, static_cast<std::size_t>(got));
        }
        members.push_back(std::move(m));
    }
    return members;
}

}  // namespace patcher::test
