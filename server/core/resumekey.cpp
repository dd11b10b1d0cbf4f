#include "resumekey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "consts.h"

std::string resumekey(std::string_view secret, uint32_t pid) {
    if (secret.empty())
        return "";
    // The id as it travels in the handoff and the state file, little-endian, so a key never
    // depends on how the id was written in the request.
    const unsigned char id[4] = {static_cast<unsigned char>(pid), static_cast<unsigned char>(pid >> 8),
                                 static_cast<unsigned char>(pid >> 16),
                                 static_cast<unsigned char>(pid >> 24)};
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int maclen = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), id, sizeof id, mac, &maclen) ||
        maclen < ResumeKeyBytes)
        return "";
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (size_t i = 0; i < ResumeKeyBytes; ++i) {
        key += digits[mac[i] >> 4];
        key += digits[mac[i] & 15];
    }
    return key;
}

bool keyfits(std::string_view secret, uint32_t pid, std::string_view key) {
    std::string want = resumekey(secret, pid);
    return !want.empty() && key.size() == want.size() &&
           CRYPTO_memcmp(key.data(), want.data(), want.size()) == 0;
}
