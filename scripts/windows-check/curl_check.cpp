// libcurl: Schannel for TLS, zlib, and a request that fails the way it should.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>

int main() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::printf("libcurl %s, TLS %s, zlib %s\n", info->version,
                info->ssl_version ? info->ssl_version : "none",
                info->libz_version ? info->libz_version : "none");
    if (info->ssl_version == nullptr || std::strstr(info->ssl_version, "Schannel") == nullptr)
        return 2;
    if ((info->features & CURL_VERSION_SSL) == 0 || info->libz_version == nullptr) return 3;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return 4;
    // Nothing listens on port 1 of loopback: a refused connection, not a crash.
    curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:1/");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    const CURLcode code = curl_easy_perform(curl);
    std::printf("GET http://127.0.0.1:1/: %s\n", curl_easy_strerror(code));
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return code == CURLE_COULDNT_CONNECT ? 0 : 5;
}
