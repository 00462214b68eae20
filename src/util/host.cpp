/*
 * Judges host strings by their text alone, without a DNS lookup, and finds control characters in
 * text.
 */
#include "util/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace korvel::host {

bool is_loopback(std::string_view host) {
    std::string h(host);
    // "[::1]" becomes "::1", since inet_pton does not accept brackets.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    std::string lower;
    for (char c : h) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "localhost") return true;
    in_addr v4{};
    // The top byte decides, so the whole 127 block counts: 0x7f000001 >> 24 is 127.
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool has_control_character(std::string_view text) {
    for (const char c : text) {
        // Without the cast, UTF-8 bytes could be negative and pass for control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

}  // namespace korvel::host
