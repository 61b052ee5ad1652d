// ICU: full case mapping from the built-in data (final sigma, German sharp s).
#include <unicode/ucasemap.h>
#include <unicode/uclean.h>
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
    const char input[] = "\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xc3\x84RGER \xe1\xba\x9e";  // ΟΔΟΣ ÄRGER ẞ
    const char expected[] = "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xc3\xa4rger \xc3\x9f";  // οδος äRger ß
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
    return std::strcmp(output, expected) == 0 ? 0 : 3;
}
