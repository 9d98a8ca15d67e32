// One HTTP exchange through libcurl (a camera's GET, a printer's POST): http
// and https only (for redirects too), redirects followed up to a limit,
// certificates checked against the system's roots, optional time limits, and
// bound to a cancellation context whose end stops the transfer at once and
// resets its connection (a request cut short never ends in order). One
// transfer is used by one thread; transfers on several threads run
// independently.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::net {

// The status line and headers of the response that ends the exchange (after
// any redirects).
struct HttpHead {
  long status = 0;
  std::string statusText;  // code and reason phrase as sent, "401 Unauthorized"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string url;  // where it came from

  // Every value of a header, in order.
  std::vector<std::string> values(std::string_view name) const;
  // The first value, or nullptr.
  const std::string* first(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";  // GET, or POST with `body`
  std::string url;
  // A POST body, sent piece after piece with chunked transfer coding (its
  // length is not announced); the pieces must outlive the call.
  std::vector<std::string_view> body;
  // The POST body's length is announced (Content-Length) instead of sent
  // in chunks: for small bodies and peers that take no chunked requests.
  bool announceLength = false;
  std::vector<std::string> headers;  // more header lines, "Name: value"
  Clock::duration connectTimeout = Clock::duration::zero();  // 0: libcurl's default
  std::optional<std::pair<std::string, std::string>> basic;  // user name and password
  Clock::time_point deadline = Clock::time_point::max();     // of the whole exchange
  // The most body bytes taken from the response; a longer body ends the
  // transfer with an error (stage kReading). 0: no limit.
  std::size_t maxBody = 0;
  // Connections (the first, and any a redirect leads to) to a port of
  // another protocol (base/ports.h) are not opened: the request fails.
  bool refuseBadPorts = false;
  // Called once the final head is in, before the body is read. An error
  // ends the transfer and is returned as it is (see HttpResult::stage).
  std::function<Error(const HttpHead&)> onHead;
  // Where set, is offered the body as it arrives. kKeep: the bytes go into
  // HttpResult::body as usual (maxBody applies); kMore: taken, go on; kDone:
  // taken, and the transfer ends there as a success. An error ends it as a
  // failure at stage kReading.
  enum class BodyStep { kKeep, kMore, kDone };
  std::function<Result<BodyStep>(std::string_view data)> onBody;
};

struct HttpResult {
  enum class Stage { kSending, kHead, kReading };
  HttpHead head;
  std::vector<std::uint8_t> body;
  Stage stage = Stage::kSending;  // where a failure happened
};

// The parts of a URL that Digest authentication and redirects need.
struct UrlParts {
  std::string origin;  // scheme://host:port, lower case, port always given
  std::string target;  // path and query, as a request line carries them
  std::string password;  // from the user information, as written, if any
};
// Fails for a URL no request can be made for (bad percent escapes, control
// characters, a bad port); a URL without a scheme passes and fails when sent.
// The error shows the URL with the password of its user information, and
// every occurrence of each of `secrets`, as "***".
Result<UrlParts> ParseUrl(const std::string& url, const std::vector<std::string>& secrets = {});

// A URL cut into its parts as written (nothing decoded; the host of an IPv6
// literal in brackets). Fails as "parse \"...\": ..." for text that is no URL.
struct UrlSplit {
  std::string scheme, user, password, host, port, path, query, fragment;
  bool hasUser = false, hasPassword = false, hasPort = false, hasQuery = false,
       hasFragment = false;
};
Result<UrlSplit> SplitUrl(const std::string& url, const std::vector<std::string>& secrets = {});

// Runs the GET. Texts in errors never include the credentials.
Result<HttpResult> Fetch(const HttpRequest& req, const Context& ctx);

}  // namespace qv::net
