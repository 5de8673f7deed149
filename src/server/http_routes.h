// The plain HTTP routes ("/status", "/launch", "/drop"), their JSON replies and the origin
// rules that decide which web origins may use the relay. Handlers take the request's parts
// and return a whole reply; the session in http_session.cpp reads and writes the sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/hub.h"

namespace kelmo {

using HttpFields = boost::beast::http::fields;
// The header of every HTTP request, as the session reads it before any body; every route,
// plain or WebSocket, decides on it.
using RequestHeader = boost::beast::http::request<boost::beast::http::empty_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::size_t DROP_BODY_LIMIT_BYTES = 2097152;
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";
inline constexpr std::string_view EXTENSION_ORIGIN_PREFIX = "chrome-extension://";

struct StatusReply {
  std::uint64_t connected_clients = 0;
  std::uint16_t port = 0;
  std::uint64_t timestamp = 0;
  json to_json() const;
};

struct DropIntakeReply {
  std::uint64_t broadcasted_to = 0;
  std::string url;
  json to_json() const;
};

struct ErrorReply {
  std::string error;
  json to_json() const;
};

HttpResponse json_reply(boost::beast::http::status status, const json& body);
HttpResponse text_reply(boost::beast::http::status status, std::string body);
// 404 or 405 as the router sends them: no body; 405 names the allowed methods.
HttpResponse empty_reply(boost::beast::http::status status, std::string_view allow = {});

// The first Origin header; none when absent or when a byte is neither HT nor 0x20-0x7E.
std::optional<std::string> origin_header(const HttpFields& headers);
// One of SHELL_ORIGINS, "http://127.0.0.1:{port}" or "http://localhost:{port}".
bool is_app_origin(std::string_view origin, std::uint16_t port);
// The rule of "/status", "/launch" and "/drop": no Origin, an extension origin or an app
// origin. A browser sends no Origin with a plain cross-site GET (an image, a link) but does
// send Sec-Fetch-Site, so a request without Origin that a browser marks as coming from
// another site is refused too.
bool is_origin_allowed(const HttpFields& headers, std::uint16_t port);
// 403 {"error":"Origen no permitido"}.
HttpResponse forbidden_origin();
// Against DNS rebinding: a Host header, when present, must name the loopback address or
// localhost, bare or with the port the relay is bound to (not 0 when it was asked for 0).
bool is_host_allowed(const HttpFields& headers, std::uint16_t bound_port);

// The value of the last `name` parameter of a form-encoded query, decoded ("+" is a space,
// invalid UTF-8 becomes U+FFFD); none when it does not occur.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);
// The path of a request target, without its query.
std::string_view target_path(std::string_view target);
// The query of a request target ("" when there is none).
std::string_view target_query(std::string_view target);
// None for valid UTF-8; otherwise where and how the first bad sequence goes wrong.
std::optional<std::string> utf8_error_description(std::string_view bytes);

HttpResponse handle_status(const HubHandle& hub, const HttpFields& headers);
HttpResponse handle_drop_query(const HubHandle& hub, const HttpFields& headers,
                               std::string_view target);
// `body` has been read whole and checked against the size limit, not yet for UTF-8.
HttpResponse handle_drop_post(const HubHandle& hub, const HttpFields& headers,
                              std::string_view target, std::string_view body);
// The intake under one holding of the hub lock: origin, link checks, dispatch.
HttpResponse accept_http_drop(const HubHandle& hub, const HttpFields& headers,
                              const std::optional<std::string>& link);

}  // namespace kelmo
