// ICU: full case mapping (final sigma, German sharp s) and a converter from the data library
// (the case tables are compiled into the common library; converters need the real data).
#include <unicode/ucasemap.h>
#include <unicode/uclean.h>
#include <unicode/ucnv.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <cstring>

int main() {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) {
        std::printf("ucasemap_open: %s\n", u_errorName(status));
        return 1;
    }
    const char input[] =
        "\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xc3\x84RGER \xe1\xba\x9e";  // ΟΔΟΣ ÄRGER ẞ
    const char expected[] =
        "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xc3\xa4rger \xc3\x9f";  // οδος äRger ß
    char output[64];
    const int32_t length = ucasemap_utf8ToLower(map, output, sizeof output, input, -1, &status);
    ucasemap_close(map);
    if (U_FAILURE(status)) {
        std::printf("ucasemap_utf8ToLower: %s\n", u_errorName(status));
        return 2;
    }
    UVersionInfo version;
    char text[U_MAX_VERSION_STRING_LENGTH];
    u_getVersion(version);
    u_versionToString(version, text);
    std::printf("ICU %s: %.*s\n", text, static_cast<int>(length), output);
    if (std::strcmp(output, expected) != 0) return 3;
    UConverter* converter = ucnv_open("windows-1252", &status);
    if (U_FAILURE(status)) {
        std::printf("ucnv_open(windows-1252): %s (no data library?)\n", u_errorName(status));
        return 4;
    }
    UChar euro[2];
    const char byte = '\x80';
    ucnv_toUChars(converter, euro, 2, &byte, 1, &status);
    ucnv_close(converter);
    std::printf("windows-1252 0x80 = U+%04X\n", static_cast<unsigned>(euro[0]));
    return U_SUCCESS(status) && euro[0] == 0x20ac ? 0 : 5;
}
