/*
 * Parses an absolute URL string into its parts and its serialised form, with no base URL.
 * parse_url repairs invalid UTF-8, trims the input and drops tabs and newlines, then run_parser
 * walks a state machine over the bytes. The state machine copies runs of plain bytes in one piece
 * by way of the stop tables and percent-encodes the rest. Hosts go through parse_host, which hands
 * each form to the IPv6, opaque, plain-ASCII, ICU UTS #46 or IPv4 parser. The Record built during
 * the walk keeps the path already serialised, with a segment count, so dot segments are resolved
 * in place, and parse_url finally joins the parts into href.
 */
#include "server/url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include <unicode/uidna.h>

#include "server/text.h"

namespace kelmo {

namespace {

// The parser reads UTF-8 bytes, not code points: every decision of the state machine is about
// an ASCII code point, and a non-ASCII one is either percent-encoded byte by byte or handed to
// the host parser whole. So nothing is decoded, and plain runs are copied in one piece.
constexpr int END_OF_INPUT = -1;

// ---- code points and percent-encoding ----

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The byte sets each URL part percent-encodes; in_encode_set nests them, so Userinfo includes
// Path, Path includes Query, and every set includes C0Control.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every byte of a non-ASCII code point is above 0x7E, so it is in every set.
constexpr bool in_encode_set(int c, EncodeSet set) {
  // Controls below 0x20 and every byte from 0x7F up fall in every set; the latter are DEL and all
  // lead and continuation bytes of UTF-8.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// A byte table: true where a run of plain bytes stops (a byte to encode or one a state acts on).
using StopTable = std::array<bool, 256>;

// The table is built at compile time from a set plus `also`, the bytes a state must see rather
// than copy, such as "/" ending a path segment.
constexpr StopTable stop_table(EncodeSet set, std::string_view also = {}) {
  StopTable table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = in_encode_set(c, set);
  for (const char c : also) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr StopTable USERINFO_STOPS = stop_table(EncodeSet::Userinfo);
constexpr StopTable C0_CONTROL_STOPS = stop_table(EncodeSet::C0Control);
constexpr StopTable PATH_STOPS = stop_table(EncodeSet::Path, "/");
constexpr StopTable SPECIAL_PATH_STOPS = stop_table(EncodeSet::Path, "/\\");
// Opaque paths encode only the C0 set, but "?" and "#" end them and a space needs a look-ahead, so
// all three also stop a run.
constexpr StopTable OPAQUE_PATH_STOPS = stop_table(EncodeSet::C0Control, "?# ");
constexpr StopTable QUERY_STOPS = stop_table(EncodeSet::Query);                 // holds "#"
constexpr StopTable SPECIAL_QUERY_STOPS = stop_table(EncodeSet::SpecialQuery);  // holds "#"
constexpr StopTable FRAGMENT_STOPS = stop_table(EncodeSet::Fragment);

// The bytes the authority and host states act on; every other byte only moves on.
constexpr StopTable stop_bytes(std::string_view bytes) {
  StopTable table{};
  for (const char c : bytes) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr StopTable AUTHORITY_STOPS = stop_bytes("@/?#");
constexpr StopTable SPECIAL_AUTHORITY_STOPS = stop_bytes("@/?#\\");
// ":" starts the port, and the brackets are stops so the Host state can track whether it is inside
// an IPv6 literal.
constexpr StopTable HOST_STOPS = stop_bytes(":/?#[]");
constexpr StopTable SPECIAL_HOST_STOPS = stop_bytes(":/?#[]\\");

// The end of the run of plain bytes from `from`.
std::size_t plain_run_end(std::string_view input, std::size_t from, const StopTable& stops) {
  while (from < input.size() && !stops[byte_at(input, from)]) ++from;
  return from;
}

// Encodes the byte at `from` and the non-ASCII bytes after it, which every set encodes;
// returns where they end.
std::size_t percent_encode_run(std::string& out, std::string_view input, std::size_t from) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // The run is the stop byte plus any following bytes of 0x80 or more, so a space followed by a
  // two-byte character gives three "%XX" triples in one call.
  std::size_t end = from + 1;
  while (end < input.size() && byte_at(input, end) >= 0x80) ++end;
  const std::size_t at = out.size();
  // The output is grown once, by three bytes per encoded byte, and then written through a raw
  // pointer.
  out.resize(at + 3 * (end - from));
  char* next = out.data() + at;
  for (std::size_t i = from; i < end; ++i) {
    const unsigned char b = byte_at(input, i);
    *next++ = '%';
    *next++ = HEX[b >> 4];
    *next++ = HEX[b & 0x0F];
  }
  return end;
}

// Appends the bytes, percent-encoding those of the table's set.
void append_encoded(std::string& out, std::string_view bytes, const StopTable& set) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t end = plain_run_end(bytes, i, set);
    out.append(bytes.data() + i, end - i);
    // The byte a run stopped on is encoded; for example, "a b" with the userinfo table gives
    // "a%20b".
    i = end < bytes.size() ? percent_encode_run(out, bytes, end) : end;
  }
}


// ---- schemes ----

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

// parse_url drops an explicit port equal to this; schemes with no default, such as file and every
// non-special one, keep any port given.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- hosts ----

bool is_forbidden_host_code_point(int c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also reject controls, "%" and DEL; this is checked on the ASCII output of ICU.
bool is_forbidden_domain_code_point(int c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Parses the text between the brackets into eight 16-bit pieces and returns the bracketed,
// lower-case, compressed form, or none for any malformed input.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : END_OF_INPUT; };

  // A leading ":" must be "::"; piece_index is bumped so the "::" stands for at least one zero
  // piece, and compress records where the pieces written after it begin.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    compress = ++piece_index;
  }
  while (at(pointer) != END_OF_INPUT) {
    // A ninth piece fails.
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" fails.
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    // A piece takes at most four hex digits; a fifth leaves the pointer on a hex digit, which is
    // neither ":", "." nor the end, so the check below fails.
    while (length < 4 && hex_value(at(pointer)) >= 0) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    // A dotted IPv4 tail: the digits just read as hex are read again as decimal.
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      // The IPv4 tail needs two free pieces, so it cannot start past piece 6.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != END_OF_INPUT) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4)
            ++pointer;
          else
            return std::nullopt;
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const auto number = static_cast<std::uint32_t>(at(pointer) - '0');
          // A number with a leading zero, such as "01", fails.
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The dotted tail must end the address.
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single trailing ":" fails.
      if (at(pointer) == END_OF_INPUT) return std::nullopt;
    } else if (at(pointer) != END_OF_INPUT) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "1::2", "1" goes to piece 0, "::" sets compress and piece_index to 2, and "2" goes to
    // piece 2; so swaps is 1, piece 2 moves to piece 7, and the result is 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<std::size_t> run_start;
  // Starting at 1 means only runs of two or more zeros count, and the strict ">" keeps the first
  // of equal runs; 1:0:0:2:0:0:0:3 compresses pieces 4 to 6.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (run_start && i == *run_start) {
      // The piece before the run has already written its ":", so one more makes "::", while a run
      // at the start writes both; a run reaching piece 7 leaves the output ending in "::".
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    std::string piece;
    // Digits are built from the low end with no leading zeros, and at least one is written, so a
    // zero piece gives "0".
    for (std::uint16_t v = address[i]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), HEX[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Parses one IPv4 part: decimal, "0x" hex or "0" octal; none when it is not a number.
// Values beyond 32 bits saturate, which every caller rejects.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is not a number.
  if (input.empty()) return std::nullopt;
  std::uint64_t radix = 10;
  // A "0x" prefix means hex, and a bare "0x" leaves no digits and yields zero; a "0" followed by
  // more characters means octal, and "0" alone is decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    const bool digit = radix == 16 ? hex_value(c) >= 0 : radix == 10 ? is_ascii_digit(c) : (c >= '0' && c <= '7');
    if (!digit) return std::nullopt;
    // hex_value also yields the right value for decimal and octal digits, which have already been
    // checked.
    value = value * radix + static_cast<std::uint64_t>(hex_value(c));
    // Saturation keeps the multiplication from overflowing on long digit strings.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

// Always returns at least one part; "a..b" gives "a", "", "b", and a trailing dot gives an empty
// last part.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  // One empty part left by a final dot is ignored, so "example.com." checks "com".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (const char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
  // "foo.0x10" ends in a number, so its host must then parse as IPv4, which fails on "foo".
  return all_digits || parse_ipv4_number(last).has_value();
}

// Parses a domain that ends in a number as IPv4 and serialises it as dotted decimal; none when a
// part is not a number or a value is out of range.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills the bytes the earlier parts leave, so with n parts it must be below
  // 256^(5−n); for "1.2.3" the last part must be below 65536.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// The URL Standard's UTS #46 settings; one instance serves every thread (ICU allows that).
const UIDNA* url_idna() {
  // The static is initialised once; if ICU fails to open, null is kept and every later
  // domain_to_ascii call fails.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// UTS #46 ToASCII with the URL Standard's settings. ICU has no switch for CheckHyphens and
// VerifyDnsLength, so the error bits of those two checks are ignored here.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  constexpr std::uint32_t IGNORED_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  const UIDNA* idna = url_idna();
  if (!idna) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // A first guess at the size; on overflow ICU reports the needed length in `written`, and the
  // call is repeated with exactly that size.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const auto length = static_cast<std::int32_t>(domain.size());
  std::int32_t written = uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                                                static_cast<std::int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(written), '\0');
    written = uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(), written, &info, &status);
  }
  // Fails on an ICU status error or on any error bit outside the ignored set.
  if (U_FAILURE(status) || (info.errors & ~IGNORED_ERRORS) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  // An empty result is a failure.
  if (out.empty()) return std::nullopt;
  for (const char c : out)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

// Letters, digits, "-" and "." with no "xn--" label: UTS #46 only lower-cases such a domain,
// so it needs no trip through ICU.
bool is_plain_ascii_domain(std::string_view domain) {
  // true at the start and after each dot.
  bool label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const int c = byte_at(domain, i);
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-' && c != '.') return false;
    // A label starting "xn--" in any case goes to ICU so its encoded form is validated.
    if (label_start && ascii_lower(c) == 'x' && i + 3 < domain.size() && ascii_lower(byte_at(domain, i + 1)) == 'n' &&
        domain[i + 2] == '-' && domain[i + 3] == '-')
      return false;
    label_start = c == '.';
  }
  return !domain.empty();
}

// Hosts of non-special schemes: a forbidden code point fails, and otherwise only controls and
// non-ASCII bytes are percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (std::size_t i = 0; i < input.size(); ++i)
    if (is_forbidden_host_code_point(byte_at(input, i))) return std::nullopt;
  std::string out;
  append_encoded(out, input, C0_CONTROL_STOPS);
  return out;
}

// Input in brackets is parsed as IPv6; non-special schemes get an opaque host; special ones get a
// lower-cased or ICU-converted domain, then IPv4 when it ends in a number.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  std::optional<std::string> ascii;
  // A fast path that only lower-cases; other input is percent-decoded, its invalid UTF-8 replaced,
  // and then passed through ICU.
  if (is_plain_ascii_domain(input)) {
    ascii.emplace(input);
    for (char& c : *ascii) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  } else {
    ascii = domain_to_ascii(decode_utf8_lossy(percent_decode(input)));
  }
  if (!ascii) return std::nullopt;
  // The number test runs on the ASCII form that comes back from ICU.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view s, bool normalized) {
  // With `normalized` only ":" is accepted as the second character; otherwise "|" is accepted too,
  // as in "C|".
  return s.size() == 2 && is_ascii_alpha(byte_at(s, 0)) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// Dot segments also count when the dots are written "%2e", in any case.
bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

enum class State {
  SchemeStart, Scheme, SpecialAuthoritySlashes, PathOrAuthority, SpecialAuthorityIgnoreSlashes,
  Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// The URL record while it is built. A list path is kept serialised ("/a/b"): segments never
// hold "/", so the last one starts at the last "/".
struct Record {
  Url url;
  bool opaque_path = false;
  // The count includes empty segments; shorten_path and the "/." rule in parse_url both depend on
  // it.
  std::size_t segment_count = 0;

  bool is_file() const { return url.scheme == "file"; }

  void shorten_path() {
    if (is_file() && segment_count == 1 && is_windows_drive_letter(std::string_view(url.path).substr(1), true)) return;
    if (segment_count == 0) return;
    url.path.resize(url.path.rfind('/'));
    --segment_count;
  }
};

// The basic URL parser on input without outer C0 controls, spaces, tabs and newlines.
std::optional<Record> run_parser(std::string_view input) {
  Record record;
  Url& url = record.url;
  State state = State::SchemeStart;
  // After the first "@", each further one is added to the userinfo as "%40".
  bool at_sign_seen = false;
  // A ":" inside brackets belongs to an IPv6 literal and does not start the port.
  bool inside_brackets = false;
  // Set once the first ":" of the userinfo has been seen; later text goes to the password.
  bool password_token_seen = false;
  bool special = false;
  std::uint32_t port_value = 0;  // saturates just past the largest port
  bool port_seen = false;
  std::size_t buffer_start = 0;   // where the authority's pending text starts
  std::size_t host_start = 0;     // where the host's text starts
  bool segment_open = false;      // whether the path's last segment is still being read
  std::size_t segment_start = 0;  // where that segment starts in url.path

  const std::size_t size = input.size();
  // Past the end, `at` gives END_OF_INPUT, so each state sees the end once.
  const auto at = [&](std::size_t i) { return i < size ? static_cast<int>(byte_at(input, i)) : END_OF_INPUT; };
  // Special schemes treat a backslash as a slash.
  const auto ends_authority = [&](int c) {
    return c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (special && c == '\\');
  };

  // Each pass handles one code point; with `again` the same pointer is handled in the new state,
  // otherwise the pointer moves on, and the loop stops after the end has been handled.
  for (std::size_t pointer = 0;;) {
    const int c = at(pointer);
    // The Standard's "decrease pointer by 1": the same code point again, in the new state.
    bool again = false;
    switch (state) {
      case State::SchemeStart:
        if (!is_ascii_alpha(c)) return std::nullopt;  // no scheme, and there is never a base
        // Schemes are stored lower-cased.
        url.scheme += static_cast<char>(ascii_lower(c));
        state = State::Scheme;
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          url.scheme += static_cast<char>(ascii_lower(c));
        } else if (c == ':') {
          // `special` is decided once here and read by every later state.
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(pointer + 1) == '/') {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            // With no slash the path is opaque, as in "mailto:a@b".
            record.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          return std::nullopt;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Any number of slashes or backslashes is skipped in the next state, so even
        // "http:example.com" gets host "example.com".
        if (c == '/' && at(pointer + 1) == '/')
          ++pointer;
        else
          again = true;
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
          buffer_start = pointer + 1;
        } else {
          state = State::Path;
          again = true;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          buffer_start = pointer;
          again = true;
        }
        break;

      case State::Authority:
        // The plain run is skipped by moving the pointer; the text is only sliced from
        // buffer_start when a stop byte arrives.
        if (c != END_OF_INPUT && !(special ? SPECIAL_AUTHORITY_STOPS : AUTHORITY_STOPS)[static_cast<std::size_t>(c)]) {
          pointer = plain_run_end(input, pointer, special ? SPECIAL_AUTHORITY_STOPS : AUTHORITY_STOPS);
          again = true;
        } else if (c == '@') {
          if (at_sign_seen) (password_token_seen ? url.password : url.username) += "%40";
          at_sign_seen = true;
          std::string_view pending = input.substr(buffer_start, pointer - buffer_start);
          if (!password_token_seen) {
            // Only the first colon splits; later colons go into the password, encoded.
            const std::size_t colon = pending.find(':');
            append_encoded(url.username, pending.substr(0, colon), USERINFO_STOPS);
            if (colon != std::string_view::npos) {
              password_token_seen = true;
              pending.remove_prefix(colon + 1);
            } else {
              pending = {};
            }
          }
          append_encoded(url.password, pending, USERINFO_STOPS);
          buffer_start = pointer + 1;
        } else if (ends_authority(c)) {
          if (at_sign_seen && pointer == buffer_start) return std::nullopt;
          // Back to the start of the pending text, which is the host.
          pointer = buffer_start;
          host_start = buffer_start;
          state = State::Host;
          again = true;
        }
        break;

      case State::Host:
        // Host text is also skipped and sliced only at its end.
        if (c != END_OF_INPUT && !(special ? SPECIAL_HOST_STOPS : HOST_STOPS)[static_cast<std::size_t>(c)]) {
          pointer = plain_run_end(input, pointer, special ? SPECIAL_HOST_STOPS : HOST_STOPS);
          again = true;
        } else if (c == ':' && !inside_brackets) {
          // An empty host before a port fails for every scheme.
          if (pointer == host_start) return std::nullopt;
          // `!special` makes a non-special scheme's host opaque.
          url.host = parse_host(input.substr(host_start, pointer - host_start), !special);
          if (!url.host) return std::nullopt;
          state = State::Port;
        } else if (ends_authority(c)) {
          again = true;
          if (special && pointer == host_start) return std::nullopt;
          url.host = parse_host(input.substr(host_start, pointer - host_start), !special);
          if (!url.host) return std::nullopt;
          state = State::PathStart;
        } else if (c == '[') {
          inside_brackets = true;
        } else if (c == ']') {
          inside_brackets = false;
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          // Saturates at 65536, so "99999" stays 65536 and is rejected below without overflowing.
          port_value = std::min<std::uint32_t>(port_value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
          port_seen = true;
        } else if (ends_authority(c)) {
          if (port_seen) {
            if (port_value > 65535) return std::nullopt;
            if (default_port(url.scheme) == port_value)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port_value);
          }
          state = State::PathStart;
          again = true;
        } else {
          // Any other character, such as a letter, fails.
          return std::nullopt;
        }
        break;

      case State::File:
        // File URLs always have a host, possibly empty, so href always gets "//".
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          again = true;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
          host_start = pointer + 1;
        } else {
          state = State::Path;
          again = true;
        }
        break;

      case State::FileHost:
        // There is no plain-run skip here; the host ends at "/", "\", "?", "#" or the end.
        if (c == END_OF_INPUT || c == '/' || c == '\\' || c == '?' || c == '#') {
          again = true;
          const std::string_view host = input.substr(host_start, pointer - host_start);
          if (is_windows_drive_letter(host, false)) {
            // The drive letter becomes the first path segment.
            url.path += '/';
            segment_start = url.path.size();
            url.path += host;
            segment_open = true;
            state = State::Path;
          } else if (host.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            url.host = parse_host(host, false);
            if (!url.host) return std::nullopt;
            // "localhost" becomes the empty host.
            if (*url.host == "localhost") url.host = "";
            state = State::PathStart;
          }
        }
        break;

      case State::PathStart:
        // Special paths always start with "/", and one leading slash or backslash is consumed
        // here.
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') again = true;
        } else if (c == '?') {
          // The reserve covers the rest of the input when nothing in it gets encoded.
          url.query.emplace().reserve(size - pointer);
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace().reserve(size - pointer);
          state = State::Fragment;
        } else if (c != END_OF_INPUT) {
          state = State::Path;
          if (c != '/') again = true;
        }
        break;

      case State::Path: {
        // Each segment is opened by writing its "/" before its bytes.
        if (!segment_open) {
          if (url.path.empty()) url.path.reserve(size - pointer + 1);  // the rest of the input, at least
          url.path += '/';
          segment_start = url.path.size();
          segment_open = true;
        }
        const StopTable& stops = special ? SPECIAL_PATH_STOPS : PATH_STOPS;
        if (c != END_OF_INPUT && !stops[static_cast<std::size_t>(c)]) {
          const std::size_t end = plain_run_end(input, pointer, stops);
          url.path.append(input, pointer, end - pointer);
          pointer = end;
          again = true;
        } else if (c == END_OF_INPUT || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          const std::string_view segment = std::string_view(url.path).substr(segment_start);
          // For "/a/b/.." at the end, "/.." and then "/b" are cut, and a "/" is added back as an
          // empty segment, giving "/a/" with two segments.
          if (is_double_dot_segment(segment)) {
            url.path.resize(segment_start - 1);
            record.shorten_path();
            if (!slash) {
              url.path += '/';
              ++record.segment_count;
            }
          } else if (is_single_dot_segment(segment)) {
            // "." followed by a slash vanishes along with its "/"; at the end the "/" stays as an
            // empty last segment, so "/a/." gives "/a/".
            url.path.resize(slash ? segment_start - 1 : segment_start);
            if (!slash) ++record.segment_count;
          } else {
            // In a file path, a first segment such as "C|" becomes "C:".
            if (record.is_file() && record.segment_count == 0 && is_windows_drive_letter(segment, false))
              url.path[segment_start + 1] = ':';
            ++record.segment_count;
          }
          segment_open = false;
          if (c == '?') {
            url.query.emplace().reserve(size - pointer);
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace().reserve(size - pointer);
            state = State::Fragment;
          }
        } else {
          // A byte of the encode set, such as a space, quote or non-ASCII byte, is encoded
          // together with the non-ASCII bytes after it.
          pointer = percent_encode_run(url.path, input, pointer);
          again = true;
        }
        break;
      }

      case State::OpaquePath:
        if (c != END_OF_INPUT && !OPAQUE_PATH_STOPS[static_cast<std::size_t>(c)]) {
          const std::size_t end = plain_run_end(input, pointer, OPAQUE_PATH_STOPS);
          url.path.append(input, pointer, end - pointer);
          pointer = end;
          again = true;
        } else if (c == '?') {
          url.query.emplace().reserve(size - pointer);
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace().reserve(size - pointer);
          state = State::Fragment;
        } else if (c == ' ') {
          // A space stays as it is unless "?" or "#" follows it, in which case it becomes "%20".
          const int next = at(pointer + 1);
          url.path += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != END_OF_INPUT) {
          pointer = percent_encode_run(url.path, input, pointer);
          again = true;
        }
        break;

      case State::Query: {
        // Special queries also encode "'".
        const StopTable& stops = special ? SPECIAL_QUERY_STOPS : QUERY_STOPS;
        if (c != END_OF_INPUT && !stops[static_cast<std::size_t>(c)]) {
          const std::size_t end = plain_run_end(input, pointer, stops);
          url.query->append(input, pointer, end - pointer);
          pointer = end;
          again = true;
        } else if (c == '#') {
          url.fragment.emplace().reserve(size - pointer);
          state = State::Fragment;
        } else if (c != END_OF_INPUT) {
          pointer = percent_encode_run(*url.query, input, pointer);
          again = true;
        }
        break;
      }

      case State::Fragment:
        if (c != END_OF_INPUT && !FRAGMENT_STOPS[static_cast<std::size_t>(c)]) {
          const std::size_t end = plain_run_end(input, pointer, FRAGMENT_STOPS);
          url.fragment->append(input, pointer, end - pointer);
          pointer = end;
          again = true;
        } else if (c != END_OF_INPUT) {
          // Everything after the first "#", including any further "#", stays in the fragment.
          pointer = percent_encode_run(*url.fragment, input, pointer);
          again = true;
        }
        break;
    }
    if (again) continue;
    // The end has been handled; stop.
    if (pointer >= size) break;
    ++pointer;
  }
  return record;
}

// Covers the controls 0x00 to 0x1F and the space.
bool is_c0_control_or_space(unsigned char c) { return c <= 0x20; }

// The scans let the common case skip the copy.
bool has_tab_or_newline(std::string_view text) {
  return std::memchr(text.data(), '\t', text.size()) || std::memchr(text.data(), '\n', text.size()) ||
         std::memchr(text.data(), '\r', text.size());
}

}  // namespace

std::optional<Url> parse_url(std::string_view input) {
  // Invalid UTF-8 becomes U+FFFD first.
  std::string repaired;
  // Valid input is not copied.
  if (!is_valid_utf8(input)) {
    repaired = decode_utf8_lossy(input);
    input = repaired;
  }
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && is_c0_control_or_space(byte_at(input, begin))) ++begin;
  while (end > begin && is_c0_control_or_space(byte_at(input, end - 1))) --end;
  input = input.substr(begin, end - begin);
  std::string cleaned;
  // These are removed anywhere in the input, including inside the host.
  if (has_tab_or_newline(input)) {
    cleaned.reserve(input.size());
    for (const char c : input)
      if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    input = cleaned;
  }

  auto record = run_parser(input);
  if (!record) return std::nullopt;
  Url& url = record->url;

  std::string& href = url.href;
  const auto size_of = [](const std::optional<std::string>& part) { return part ? part->size() : 0; };
  // The parts' sizes plus room for separators and a port.
  href.reserve(url.scheme.size() + url.username.size() + url.password.size() + size_of(url.host) +
               url.path.size() + size_of(url.query) + size_of(url.fragment) + 16);
  href += url.scheme;
  href += ':';
  if (url.host) {
    href += "//";
    // Credentials are written only if either part is non-empty; a username with an empty password
    // gets no ":".
    if (!url.username.empty() || !url.password.empty()) {
      href += url.username;
      if (!url.password.empty()) {
        href += ':';
        href += url.password;
      }
      href += '@';
    }
    href += *url.host;
    if (url.port) {
      href += ':';
      href += std::to_string(*url.port);
    }
  } else if (!record->opaque_path && record->segment_count > 1 && url.path.starts_with("//")) {
    href += "/.";  // keeps "//" at the start of the path from reading as an authority
  }
  href += url.path;
  if (url.query) {
    href += '?';
    href += *url.query;
  }
  if (url.fragment) {
    href += '#';
    href += *url.fragment;
  }
  // The Url is moved out of the record.
  return std::move(url);
}

}  // namespace kelmo
