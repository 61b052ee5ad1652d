// libarchive: reads stored, deflate, bzip2 and LZMA members and a UTF-8 name (wide getter).
#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cwchar>
#include <string>

// Walks sample.zip member by member, reads each one to its end so that its decompressor runs, and
// passes only with five members and the expected wide name. Exit codes tell the failures apart: 1
// for opening, 2 for reading, 3 for the final tally.
int main() {
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename_w(a, L"sample.zip", 1 << 16) != ARCHIVE_OK) {
        std::printf("open: %s\n", archive_error_string(a));
        return 1;
    }
    std::printf("%s\n", archive_version_details());
    int members = 0;
    bool wide_name = false;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string data;
        char buffer[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, n);
        // The read loop stops at 0 for the end of a member and below 0 for an error.
        if (n < 0) {
            std::printf("read: %s\n", archive_error_string(a));
            return 2;
        }
        const wchar_t* name = archive_entry_pathname_w(entry);
        if (name != nullptr &&
            std::wcscmp(name, L"\u0414\u0430\u043d\u043d\u044b\u0435/\u00e9t\u00e9.txt") == 0)
            wide_name = true;
        std::printf("  %ls: %zu bytes\n", name ? name : L"(no name)", data.size());
        ++members;
    }
    archive_read_free(a);
    // A header loop that ended early shows up here as a short count.
    return members == 5 && wide_name ? 0 : 3;
}
