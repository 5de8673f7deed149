/*
 * Implements the plain HTTP routes: it builds JSON, text and empty replies, checks the Origin and
 * Host headers, splits request targets and form queries, and runs the drop intake. `handle_status`
 * and `accept_http_drop` each take the hub lock once and check the origin under it before doing
 * anything else. A POST drop reads its url from a JSON body and falls back to the query string
 * when the body has none. Each link is judged before the lock, dispatched under it, and its reply
 * is serialized after the lock is released.
 */
#include "server/http_routes.h"

#include <boost/beast/http/field.hpp>

#include "server/drops.h"
#include "server/json_parse.h"
#include "server/links.h"
#include "server/origins.h"
#include "server/text.h"

namespace kelmo {

namespace http = boost::beast::http;

namespace {

// Percent-decoding of one form-encoded name or value, "+" first read as a space.
std::string form_decode(std::string_view part) {
  // Decoding runs in two steps: percent escapes and "+" become raw bytes first, and only then are
  // those bytes read as UTF-8, so an escape that yields broken UTF-8 still produces a string.
  return decode_utf8_lossy(percent_decode(part, /*plus_as_space=*/true));
}

}  // namespace

json StatusReply::to_json() const {
  return {{"app", "kelmo"},
          {"connectedClients", connected_clients},
          {"port", port},
          {"status", "online"},
          {"timestamp", timestamp}};
}

json DropIntakeReply::to_json() const {
  return {{"broadcastedTo", broadcasted_to}, {"success", true}, {"url", url}};
}

json ErrorReply::to_json() const { return {{"error", error}}; }

HttpResponse json_reply(http::status status, const json& body) {
  // 11 is HTTP/1.1; `send_reply` in the session replaces the version and keep-alive with the
  // request's framing before writing.
  HttpResponse res{status, 11};
  res.set(http::field::content_type, JSON_CONTENT_TYPE);
  res.body() = to_compact_text(body);
  return res;
}

HttpResponse text_reply(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, TEXT_CONTENT_TYPE);
  res.body() = std::move(body);
  return res;
}

HttpResponse empty_reply(http::status status, std::string_view allow) {
  HttpResponse res{status, 11};
  if (!allow.empty()) res.set(http::field::allow, allow);
  return res;
}

std::optional<std::string> origin_header(const HttpFields& headers) {
  auto it = headers.find(http::field::origin);
  if (it == headers.end()) return std::nullopt;
  const std::string_view value = it->value();
  // A single bad byte, such as 0x80 or 0x0A, makes the whole header count as absent, so
  // `is_origin_allowed` then falls back to the Sec-Fetch-Site rule.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string(value);
}

bool is_app_origin(std::string_view origin, std::uint16_t port) {
  for (std::string_view shell : SHELL_ORIGINS)
    if (origin == shell) return true;
  const std::string port_text = std::to_string(port);
  return origin == "http://127.0.0.1:" + port_text || origin == "http://localhost:" + port_text;
}

bool is_origin_allowed(const HttpFields& headers, std::uint16_t port) {
  const std::optional<std::string> origin = origin_header(headers);
  if (!origin) {
    // A client that sends neither header passes, and so do the values "same-origin" and "none";
    // only "cross-site" and "same-site", compared case-sensitively, are refused.
    auto site = headers.find("Sec-Fetch-Site");
    return site == headers.end() ||
           (site->value() != "cross-site" && site->value() != "same-site");
  }
  // Only the scheme prefix is checked, so every extension id is accepted.
  if (origin->starts_with(EXTENSION_ORIGIN_PREFIX)) return true;
  return is_app_origin(*origin, port);
}

HttpResponse forbidden_origin() {
  return json_reply(http::status::forbidden, ErrorReply{"Origen no permitido"}.to_json());
}

bool is_host_allowed(const HttpFields& headers, std::uint16_t bound_port) {
  auto it = headers.find(http::field::host);
  if (it == headers.end()) return true;
  const std::string_view host = it->value();
  const std::string port_text = std::to_string(bound_port);
  for (const std::string& allowed :
       {std::string("127.0.0.1"), std::string("localhost"), "127.0.0.1:" + port_text,
        "localhost:" + port_text})
    if (ascii_iequals(host, allowed)) return true;
  return false;
}

std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs, from "&&" or a trailing "&", are skipped.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Keys are compared after decoding, so "u%72l" matches "url". A later match overwrites an
    // earlier one, so "url=a&url=b" gives "b", and a bare "url" with no "=" gives an empty string.
    if (form_decode(key) == name) found = form_decode(value);
  }
  return found;
}

std::string_view target_path(std::string_view target) {
  // Absolute form ("http://host/path?q"): skip the scheme and the authority.
  if (!target.starts_with('/')) {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const std::size_t slash = target.find('/', scheme_end + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

std::string_view target_query(std::string_view target) {
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

std::optional<std::string> utf8_error_description(std::string_view bytes) {
  const std::optional<Utf8Fault> fault = first_utf8_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(fault->index);
  return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
         std::to_string(fault->index);
}

HttpResponse handle_status(const HubHandle& hub, const HttpFields& headers) {
  auto state = hub->lock();
  if (!is_origin_allowed(headers, state->listen_port)) return forbidden_origin();
  StatusReply reply;
  reply.connected_clients = state->profiles.connected_count();
  reply.port = state->listen_port;
  // The timestamp is read while the lock is still held.
  reply.timestamp = now_ms();
  return json_reply(http::status::ok, reply.to_json());
}

HttpResponse handle_drop_query(const HubHandle& hub, const HttpFields& headers,
                               std::string_view target) {
  return accept_http_drop(hub, headers, query_parameter(target_query(target), "url"));
}

HttpResponse handle_drop_post(const HubHandle& hub, const HttpFields& headers,
                              std::string_view target, std::string_view body) {
  // UTF-8 is checked before anything else, including the origin, and a failure is answered as
  // plain text, not JSON.
  if (auto bad = utf8_error_description(body))
    return text_reply(http::status::bad_request, "Request body didn't contain valid UTF-8: " + *bad);
  // A body that is not an object, or whose "url" is missing or not a string, falls back to the
  // query: {"url":5} with "?url=x" uses "x".
  const json value = parse_json(body);
  if (value.is_object()) {
    auto url = value.find("url");
    if (url != value.end() && url->is_string())
      return accept_http_drop(hub, headers, url->get<std::string>());
  }
  return handle_drop_query(hub, headers, target);
}

HttpResponse accept_http_drop(const HubHandle& hub, const HttpFields& headers,
                              const std::optional<std::string>& link) {
  // The link tests need no state and a long link takes a while: judge it before the lock,
  // but answer in the order of the checks (origin first).
  const LinkVerdict verdict = link ? judge_link(*link) : LinkVerdict{};
  const bool web = verdict.web;
  const bool media = verdict.media;
  std::uint64_t targets = 0;
  {
    auto state = hub->lock();
    // Replies are chosen in a fixed order: 403 for the origin, then 400 for a link that is not
    // web, then 400 for media, and only then the dispatch.
    if (!is_origin_allowed(headers, state->listen_port)) return forbidden_origin();
    if (!web)
      return json_reply(http::status::bad_request,
                        ErrorReply{"Falta el parámetro url o no es un enlace válido"}.to_json());
    if (media)
      return json_reply(http::status::bad_request,
                        ErrorReply{"URL ignorada: es un archivo de imagen o multimedia"}.to_json());
    // The number of targets that `dispatch_drop` returns becomes "broadcastedTo" in the reply.
    targets = dispatch_drop(*state, DropKind::monitor, link, std::nullopt);
  }
  // The reply repeats the link, so it is written after the lock is released.
  return json_reply(http::status::ok, DropIntakeReply{targets, *link}.to_json());
}

}  // namespace kelmo
