#pragma once
// The device API client: POST requests with a JSON body over HTTPS, replies
// read as an envelope, and the checks on the reply of each endpoint. Writes no
// log lines; callers log failures (never the token or a ticket).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/flavor.h"
#include "util/version.h"
#include "protocol/json.h"
#include "util/result.h"
#include "util/timings.h"

namespace qrd {

namespace asio = boost::asio;

inline constexpr const char* kDesktopTokenHeader = "x-qrd-desktop";

// The build settings: the built-in device API origin ("https://host[:port]",
// no path) and the flavor.
std::string builtin_api_origin();
Flavor build_flavor();

// The failure of one device API call.
struct ApiError {
  enum class Kind { Refused, Network, BadAnswer };
  Kind kind = Kind::Network;
  // Refused: the service's code. Network: what failed. BadAnswer: the JSON key at fault.
  std::string text;
  bool retryable = false;  // Refused only

  static ApiError refused(std::string code, bool retryable) { return {Kind::Refused, std::move(code), retryable}; }
  static ApiError network(std::string what) { return {Kind::Network, std::move(what), false}; }
  static ApiError bad_answer(std::string key) { return {Kind::BadAnswer, std::move(key), false}; }

  // "refused: CODE", "network: TEXT" or "bad answer: KEY".
  std::string display() const;
  bool operator==(const ApiError&) const = default;
};

// The checked reply of a redeem.
struct RedeemReply {
  std::string desktop_uid;   // lower-case UUID text
  std::string ticket;        // relay ticket for the first connection
  std::string desktop_token; // sent back in the token header
  std::string repeater_url;  // relay WebSocket URL, as received
  std::string staff_name;    // cleaned; empty when the reply had none
  bool operator==(const RedeemReply&) const = default;
};

struct SessionPermissions {
  bool clipboard = false;
  bool file_transfer = false;
  bool file_manage = false;
  std::uint32_t file_max_mb = 1;  // 1..512
  bool operator==(const SessionPermissions&) const = default;
};

struct SessionGrant {
  std::string admin_name;  // cleaned, may be empty
  SessionPermissions permissions;
  std::uint64_t idle_timeout_sec = 0;
  std::uint64_t max_session_sec = 0;
  bool operator==(const SessionGrant&) const = default;
};

class HttpClient;

// Cheap to copy: copies share one HTTP client. Safe to use from several tasks
// at once.
class ApiClient {
 public:
  // The built-in origin with the default time limits.
  explicit ApiClient(Flavor flavor);
  // Another origin (tests point it at a fake service) and time limits.
  ApiClient(Flavor flavor, std::string origin, Timings timings = {});

  Flavor flavor() const { return flavor_; }
  // The origin followed by "/api".
  const std::string& base() const { return base_; }
  const std::shared_ptr<HttpClient>& http() const { return client_; }

 private:
  std::string base_;
  std::shared_ptr<HttpClient> client_;
  Flavor flavor_;
};

// POSTs `body` (compact, keys sorted) to base + path, with the token header
// when a token is given; the envelope's data, whatever the HTTP status.
asio::awaitable<Result<Json, ApiError>> api_post(const ApiClient& client, std::string path,
                                                 std::optional<std::string> token, Json body);

// The envelope rules: {"error":false,"data":…} gives the data (null when
// absent), {"error":true,…} a refusal, anything else "not an envelope".
Result<Json, ApiError> parse_api_reply(const Json& reply);
// A reply body of any HTTP status: its JSON through parse_api_reply, or
// "HTTP {status} without an envelope" when it is not JSON.
Result<Json, ApiError> parse_api_body(unsigned status, std::string_view body);

// The three endpoints.
asio::awaitable<Result<RedeemReply, ApiError>> redeem_code(const ApiClient& client, Json body);
asio::awaitable<Result<std::string, ApiError>> socket_ticket(const ApiClient& client, std::string desktop_token);
asio::awaitable<Result<SessionGrant, ApiError>> confirm_session(const ApiClient& client, std::string desktop_token,
                                                                std::string session_uid);

// The reply checks, without the network.
Result<RedeemReply, ApiError> parse_redeem_reply(const Json& data, Flavor flavor);
Result<std::string, ApiError> parse_socket_ticket(const Json& data);
Result<SessionGrant, ApiError> parse_session_grant(const Json& data);
std::optional<SessionPermissions> parse_session_permissions(const Json& value);

// wss:// (ws:// too under Local) with a plain host[:port] authority, at most 512 bytes.
bool relay_url_allowed(Flavor flavor, std::string_view url);
// Control characters dropped, at most 128 characters, white space trimmed.
std::string sanitize_display_text(std::string_view text);
// 36 bytes of hex digits (either case) with "-" at 8, 13, 18 and 23.
bool is_uuid_text(std::string_view text);
// 43 bytes of the base64url alphabet.
bool is_token_text(std::string_view text);
// The member's text when `value` is an object and the member a string.
std::optional<std::string> json_string_field(const Json& value, std::string_view key);

}  // namespace qrd
