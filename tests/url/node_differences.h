// When a difference between our URL parser and Node 20's `URL` is no fault of ours. Node 20
// is the second implementation of the differential check; it predates two changes of the URL
// Standard and has faults of its own, each listed below with the check that tells it apart
// from a fault of ours. tests/url/README.md gives the same rules in prose.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include "server/url.h"
#include "url/generate_inputs.h"

namespace kelmo::url_check {

using json = nlohmann::json;

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Result {
  bool ok = false;
  std::string href;
  std::string protocol;
  std::string pathname;
  std::string hostname;        // Node's side only
  std::size_t path_start = 0;  // offset of the path in href, Node's side only
};

inline std::string describe(const Result& r) {
  return r.ok ? r.href + " (protocol " + r.protocol + ", pathname " + r.pathname + ")" : "failure";
}

// Replaces the path inside href as well.
inline void set_path(Result& r, const std::string& path) {
  r.href.replace(r.path_start, r.pathname.size(), path);
  r.pathname = path;
}

// Rule 1. Node 20 predates two changes of the URL Standard; this brings its answer up to date:
// a space that ends an opaque path before "?" or "#" is now "%20", and "^" in a path is "%5E".
inline Result as_current_standard(const json& node) {
  Result r;
  if (!node.is_object()) return r;
  r.ok = true;
  r.href = node.value("href", "");
  r.protocol = node.value("protocol", "");
  r.pathname = node.value("pathname", "");
  r.hostname = node.value("hostname", "");
  r.path_start = node.value("pathStart", std::size_t{0});
  if (r.path_start + r.pathname.size() > r.href.size()) return r;
  const bool opaque = r.href.compare(r.protocol.size(), 1, "/") != 0;
  std::string path = r.pathname;
  if (opaque) {
    if (path.ends_with(' ') && r.path_start + path.size() < r.href.size()) path.replace(path.size() - 1, 1, "%20");
  } else {
    for (std::size_t at = path.find('^'); at != std::string::npos; at = path.find('^', at + 3)) path.replace(at, 1, "%5E");
  }
  set_path(r, path);
  return r;
}

// A code point that ICU 72 leaves unassigned (and that is no noncharacter) is from a newer
// Unicode than ours.
inline bool has_code_point_newer_than_icu(const std::string& input) {
  for (const char32_t c : InputGenerator::from_utf8(input))
    if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED &&
        !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_NONCHARACTER_CODE_POINT))
      return true;
  return false;
}

// Rule 2. A domain name whose code points the two sides' Unicode versions see differently:
// then the host alone differs, or whether the URL parses at all; scheme and path never do.
inline bool unicode_version_difference(const std::string& input, const Result& ours, const Result& node) {
  if (!has_code_point_newer_than_icu(input)) return false;
  if (ours.ok != node.ok) return true;
  return ours.protocol == node.protocol && ours.pathname == node.pathname;
}

// Rule 3. Node 20's IDNA accepts hosts that UTS #46 rejects: labels that break the Bidi rule
// (RFC 5893) or the joiner rules (CheckJoiners), and "xn--" labels whose Punycode does not
// decode or decodes to nothing or to ASCII alone. Excused when ICU rejects Node's own host
// for these reasons and no other.
inline bool node_accepts_invalid_host(const Result& ours, const Result& node) {
  if (ours.ok || !node.ok || node.hostname.empty()) return false;
  constexpr std::uint32_t CHECKS_THE_STANDARD_SKIPS =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  constexpr std::uint32_t NODE_SKIPS =
      UIDNA_ERROR_BIDI | UIDNA_ERROR_CONTEXTJ | UIDNA_ERROR_INVALID_ACE_LABEL | UIDNA_ERROR_PUNYCODE;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status),
      &uidna_close);
  std::string out(node.hostname.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  if (U_SUCCESS(status))
    uidna_nameToASCII_UTF8(idna.get(), node.hostname.data(), static_cast<std::int32_t>(node.hostname.size()),
                           out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
  const std::uint32_t errors = info.errors & ~CHECKS_THE_STANDARD_SKIPS;
  return U_SUCCESS(status) && errors != 0 && (errors & ~NODE_SKIPS) == 0;
}

// Whether the input holds "..", in any of its percent-encoded spellings, once tabs and
// newlines are gone.
inline bool has_double_dot(const std::string& input) {
  std::string lower;
  for (const char c : input)
    if (c != '\t' && c != '\n' && c != '\r') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("..") != std::string::npos || lower.find(".%2e") != std::string::npos ||
         lower.find("%2e.") != std::string::npos || lower.find("%2e%2e") != std::string::npos;
}

// Rule 4. Node 20 removes dot segments wrongly in three ways: it keeps them after a segment
// that starts with "." ("/a/.b/.."); it leaves no path where ".." empties it ("sc://h/.."
// gives "sc://h", not "sc://h/"); and in a file URL it keeps, against "..", a first segment
// that merely starts like a drive letter ("file:/a:80/.."). Each is excused only when our
// answer is Node's with that one fault undone.
inline bool node_misplaces_dot_segments(const std::string& input, const Result& ours, const Result& node) {
  if (!ours.ok || !node.ok || ours.protocol != node.protocol) return false;
  const std::string& path = node.pathname;
  if (path.ends_with("/.") || path.ends_with("/..") || path.find("/./") != std::string::npos ||
      path.find("/../") != std::string::npos) {
    const auto reparsed = parse_url(node.href);
    return reparsed && reparsed->href == ours.href;
  }
  if (!has_double_dot(input)) return false;
  Result fixed = node;
  if (path.empty()) {
    set_path(fixed, "/");
  } else if (node.protocol == "file:" && path.size() > 3 && is_ascii_alpha(path[1]) && (path[2] == ':' || path[2] == '|')) {
    const std::size_t next = path.find('/', 1);
    set_path(fixed, next == std::string::npos ? "/" : path.substr(next));
  } else {
    return false;
  }
  return fixed.href == ours.href && fixed.pathname == ours.pathname;
}

inline bool excused(const std::string& input, const Result& ours, const Result& node) {
  return unicode_version_difference(input, ours, node) || node_accepts_invalid_host(ours, node) ||
         node_misplaces_dot_segments(input, ours, node);
}

}  // namespace kelmo::url_check
