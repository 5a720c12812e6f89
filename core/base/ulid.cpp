/*
 * Makes, prints and reads 16-byte identifiers that hold a big-endian millisecond time in bytes 0
 * to 5 and a random part in bytes 6 to 15. That byte order makes comparing the bytes the same as
 * comparing by time first. new_ulid keeps the last time and random part in statics behind a mutex,
 * so that ids made in one millisecond still increase. Text conversion passes through one 128-bit
 * integer, taken five bits at a time.
 */
#include "core/base/ulid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/base/ulid_internal.hpp"

namespace kivo {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int decode_char(char c) {
    // Lower case is folded first, as the alphabet holds capitals only. I, L, O and U are not in it
    // and give -1.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (int i = 0; i < 32; ++i)
        if (kAlphabet[i] == c) return i;
    return -1;
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

bool random_bytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop continues with the rest. A
        // signal before any byte arrives gives EINTR and is simply retried.
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t Ulid::timestamp_ms() const {
    std::uint64_t t = 0;
    for (int i = 0; i < 6; ++i) t = (t << 8) | bytes[static_cast<std::size_t>(i)];
    return t;
}

std::string Ulid::to_string() const {
    // 128 bits as 26 base-32 digits, the first digit holding the top 3 bits.
    std::string out(26, '0');
    unsigned __int128 v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    // Fills from the right, lowest five bits first. 26 digits could hold 130 bits, so the first
    // one never exceeds 7.
    for (int i = 25; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(v & 31)];
        v >>= 5;
    }
    return out;
}

Ulid new_ulid() {
    static std::mutex mutex;
    static std::uint64_t last_ms = 0;
    static std::array<std::uint8_t, 10> last_random{};
    // Held until the id is built, since it is copied from the shared statics.
    std::lock_guard lock(mutex);
    const std::uint64_t ms = now_ms();
    Ulid id;
    if (ms <= last_ms) {
        // Same (or an earlier) millisecond: keep the time and count the random part up by one.
        int i = 9;
        // Carries like an addition: a byte that wraps to 0 passes the one on to its left
        // neighbour. Ending with {.., 0x01, 0xFF}, the part becomes {.., 0x02, 0x00}.
        for (; i >= 0; --i) {
            if (++last_random[static_cast<std::size_t>(i)] != 0) break;
        }
        if (i < 0) {  // random part overflowed: move to the next millisecond
            ++last_ms;
            random_bytes(last_random.data(), last_random.size());
        }
    } else {
        last_ms = ms;
        random_bytes(last_random.data(), last_random.size());
    }
    // The time comes from last_ms, not from the clock, which may be behind it.
    for (int i = 0; i < 6; ++i)
        id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(last_ms >> (8 * (5 - i)));
    for (int i = 0; i < 10; ++i) id.bytes[static_cast<std::size_t>(6 + i)] = last_random[static_cast<std::size_t>(i)];
    return id;
}

std::string new_ulid_string() { return new_ulid().to_string(); }

std::optional<Ulid> parse_ulid(std::string_view text) {
    if (text.size() != 26) return std::nullopt;
    unsigned __int128 v = 0;
    for (std::size_t i = 0; i < 26; ++i) {
        const int d = decode_char(text[i]);
        if (d < 0) return std::nullopt;
        if (i == 0 && d > 7) return std::nullopt;  // would not fit in 128 bits
        v = (v << 5) | static_cast<unsigned>(d);
    }
    Ulid id;
    // Unpacks from the last byte, the reverse of to_string's packing.
    for (int i = 15; i >= 0; --i) {
        id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
    return id;
}

bool is_ulid(std::string_view text) { return parse_ulid(text).has_value(); }

}  // namespace kivo
