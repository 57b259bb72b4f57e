#pragma once

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A small parser for absolute URLs that follows the WHATWG URL rules the shell
// decides on: the scheme and host are lower-cased, a default port is dropped,
// user names and passwords never reach the origin, backslashes count as
// slashes in http(s) URLs, IPv4 hosts in any of the web's number forms and
// IPv6 hosts are written canonically, percent-escapes in hosts are decoded.
//
// Deliberate limit: hosts with non-ASCII characters (internationalised domain
// names that the page has not already written as "xn--" labels) are refused,
// so such a URL never counts as one of the shell's own origins.
namespace tovek::url {

struct Url {
    std::string scheme;              // lower case, without the colon
    bool special = false;            // http, https, ws, wss, ftp or file
    bool has_credentials = false;    // a user name or password was given
    std::optional<std::string> host; // serialised: lower-case domain, dotted IPv4 or "[v6]"
    std::optional<std::uint16_t> port; // none when absent or the scheme's default
    std::string rest;                // path, query and fragment as written
    std::string inner;               // the text after "blob:" (blob URLs only)
};

// Parses an absolute URL; relative references are refused.
Result<Url> parse(std::string_view text);

// The port a special scheme implies, or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The ASCII serialisation of the URL's origin: scheme "://" host, and ":" port
// when it is not the default. "null" for opaque origins (everything but
// http(s), ws(s) and ftp URLs and blob URLs wrapping an http(s) URL).
std::string origin(const Url& url);

// The origin of `text`, or "null" when it does not parse.
std::string origin_of(std::string_view text);

// True when `url` is http(s) and its serialised origin equals `cloud_origin`
// byte for byte.
bool is_cloud_origin(std::string_view url, std::string_view cloud_origin);

} // namespace tovek::url
