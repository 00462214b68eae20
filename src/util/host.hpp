// What a host name or an address text says about where a request goes, and
// the characters a request line or header must never carry.
#pragma once

#include <string_view>

namespace korvel::host {

// Whether `host` names this machine: "localhost" (any case), an IPv4
// literal in 127.0.0.0/8 or the IPv6 literal ::1 (with or without square
// brackets). A name that only begins like one ("127.evil.example") does not.
bool is_loopback(std::string_view host);

// Whether `text` holds a control character (below 0x20, or 0x7f): one that
// could end a header line or a request line early.
bool has_control_character(std::string_view text);

}  // namespace korvel::host
