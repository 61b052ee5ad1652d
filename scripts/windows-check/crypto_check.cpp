// libcrypto: SHA-256 through EVP.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

// Hashes a fixed three-byte message, turns the digest into lowercase hex and compares it with the
// known answer, returning 2 on a mismatch.
int main() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const char text[] = "abc";
    // The length 3 leaves out the literal's terminating zero.
    if (EVP_Digest(text, 3, digest, &length, EVP_sha256(), nullptr) != 1) return 1;
    std::string hex;
    // Two digits and the terminator.
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    std::printf("%s, SHA-256(abc) = %s\n", OpenSSL_version(OPENSSL_VERSION), hex.c_str());
    return hex == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" ? 0 : 2;
}
