#include "core/share/secret.hpp"

#include <openssl/crypto.h>

namespace kivo {

void wipe_string(std::string& text) noexcept {
    // The characters past size() up to capacity() may hold an earlier, longer secret.
    text.resize(text.capacity());
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace kivo
