// The camera HTTP client over libcurl's multi interface, so that a transfer
// waits on its sockets and on the cancellation context's wake descriptor at
// the same time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "base/libraries.h"
#include "base/http.h"
#include "base/local_network.h"
#include "base/ports.h"
#include "base/quote.h"
#include "base/tcp.h"

namespace qv::net {

namespace {

constexpr long kMaxRedirects = 10;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

struct Transfer {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  const HttpRequest* req = nullptr;
  HttpHead current;  // the head being read
  HttpHead head;     // the final one
  bool headDone = false;
  Error stop;
  Error tooLong;  // the body passed req->maxBody, or onBody refused it
  Error refused;  // a connection to a bad port was not opened
  bool finished = false;  // onBody had all it wanted
  std::vector<std::uint8_t> body;
};

bool FollowsRedirects(const HttpRequest& req) { return req.method != "POST"; }

// Opens each connection's socket, first or after a redirect, unless its port
// is one of another protocol's.
curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(p);
  if (address->family == AF_INET || address->family == AF_INET6) {
    // The port stands at the same place in both families' addresses.
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    if (Error e = CheckPort(ntohs(in->sin_port), PortUse::kHttp)) {
      t->refused = e;
      return CURL_SOCKET_BAD;
    }
  }
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    t->current = HttpHead{};
    const auto sp = line.find(' ');
    long status = 0;
    for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 1000; ++i) {
      status = status * 10 + (line[i] - '0');
    }
    t->current.status = status;
    if (sp != std::string_view::npos) t->current.statusText = Trim(line.substr(sp + 1));
    return len;
  }
  const std::string text = Trim(line);
  if (text.empty()) {
    // The end of a head: informational ones and followed redirects are not
    // final (a POST follows none).
    const long s = t->current.status;
    const bool followed = s >= 300 && s < 400 && s != 304 && s != 300 &&
                          t->current.first("location") != nullptr && FollowsRedirects(*t->req);
    if ((s >= 100 && s < 200) || followed) return len;
    t->head = std::move(t->current);
    t->current = HttpHead{};
    char* url = nullptr;
    if (t->api->easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t->head.url = url;
    t->headDone = true;
    if (t->req->onHead) {
      t->stop = t->req->onHead(t->head);
      if (!t->stop.ok()) return 0;  // ends the transfer
    }
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->current.headers.empty()) {
    t->current.headers.back().second += " " + text;  // a folded line
    return len;
  }
  const auto colon = text.find(':');
  if (colon == std::string::npos) return len;
  t->current.headers.emplace_back(Lower(text.substr(0, colon)), Trim(std::string_view(text).substr(colon + 1)));
  return len;
}

// Hands the POST body to libcurl, piece after piece.
struct BodySource {
  const std::vector<std::string_view>* pieces;
  std::size_t piece = 0, offset = 0;
};

std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* src = static_cast<BodySource*>(p);
  std::size_t room = size * n, written = 0;
  while (room > 0 && src->piece < src->pieces->size()) {
    const std::string_view piece = (*src->pieces)[src->piece];
    const std::size_t take = std::min(room, piece.size() - src->offset);
    std::memcpy(buf + written, piece.data() + src->offset, take);
    written += take;
    room -= take;
    src->offset += take;
    if (src->offset == piece.size()) {
      ++src->piece;
      src->offset = 0;
    }
  }
  return written;  // 0 once everything is sent: the end of the body
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (t->req->onBody) {
    auto step = t->req->onBody(std::string_view(data, size * n));
    if (!step.ok()) {
      t->tooLong = step.error;
      return 0;
    }
    if (step.value == HttpRequest::BodyStep::kDone) {
      t->finished = true;
      return 0;  // ends the transfer: what was wanted is in
    }
    if (step.value == HttpRequest::BodyStep::kMore) return size * n;
  }
  const std::size_t max = t->req->maxBody;
  if (max > 0 && size * n > max - t->body.size()) {
    t->tooLong = Error::New("response body is longer than " + std::to_string(max) + " bytes");
    return 0;  // ends the transfer
  }
  try {
    if (t->body.capacity() == 0) {
      // Room for the length the answer announces, taken at once rather than
      // grown into (and only touched as the body arrives).
      curl_off_t length = -1;
      if (t->api->easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
        const std::size_t cap = max > 0 ? max : std::size_t{64} << 20;
        t->body.reserve(std::min(static_cast<std::size_t>(length), cap));
      }
    }
    t->body.insert(t->body.end(), data, data + size * n);
  } catch (const std::bad_alloc&) {
    t->tooLong = Error::New("out of memory after " + std::to_string(t->body.size()) + " body bytes");
    return 0;
  }
  return size * n;
}

// The connections a transfer has open, as libcurl opens and closes them: a
// transfer cut off resets each of them before libcurl ends it. Outlives the
// handles, which may close connections when they are cleaned up.
struct Sockets {
  std::vector<curl_socket_t> open;
};

int OnSocketOpened(void* p, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Sockets*>(p)->open.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int OnSocketClose(void* p, curl_socket_t fd) {
  std::erase(static_cast<Sockets*>(p)->open, fd);
  return ::close(fd);
}

// Each handle is given back to the library it came from.
template <class T>
struct Handle {
  const CurlApi* api;
  T* p;
  void (*release)(const CurlApi*, T*);
  ~Handle() {
    if (p) release(api, p);
  }
  T* get() const { return p; }
};

}  // namespace

std::vector<std::string> HttpHead::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k == name) out.push_back(v);
  }
  return out;
}

const std::string* HttpHead::first(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

namespace {

// Cuts `url` with libcurl's URL parser under `flags`. `defaultPort`, when
// given, receives the port in force (the scheme's default when none is written).
Result<UrlSplit> Split(const std::string& url, unsigned flags, const std::vector<std::string>& secrets,
                       std::string* defaultPort = nullptr) {
  UrlSplit out;
  auto bad = [&](const std::string& why) {
    return Result<UrlSplit>{{}, Error::New("parse \"" + RedactUrlPassword(url, "***", secrets) + "\": " + why)};
  };
  auto loaded = Curl();
  if (!loaded.ok()) return {out, loaded.error};
  const CurlApi* api = loaded.value;
  Handle<CURLU> u{api, api->url(), [](const CurlApi* a, CURLU* h) { a->url_cleanup(h); }};
  if (!u.get()) return bad("out of memory");
  if (CURLUcode rc = api->url_set(u.get(), CURLUPART_URL, url.c_str(), flags)) {
    return bad(api->url_strerror(rc));
  }
  auto get = [&](CURLUPart part, std::string& into, unsigned getFlags = 0) {
    char* v = nullptr;
    const bool has = api->url_get(u.get(), part, &v, getFlags) == CURLUE_OK && v != nullptr;
    if (has) into = v;
    api->free(v);
    return has;
  };
  get(CURLUPART_SCHEME, out.scheme);
  out.hasUser = get(CURLUPART_USER, out.user);
  out.hasPassword = get(CURLUPART_PASSWORD, out.password);
  get(CURLUPART_HOST, out.host);
  out.hasPort = get(CURLUPART_PORT, out.port);
  get(CURLUPART_PATH, out.path);
  out.hasQuery = get(CURLUPART_QUERY, out.query);
  out.hasFragment = get(CURLUPART_FRAGMENT, out.fragment);
  if (defaultPort) get(CURLUPART_PORT, *defaultPort, CURLU_DEFAULT_PORT);
  return {out, Error()};
}

}  // namespace

Error RestrictToHttp(const CurlApi* api, CURL* e) {
  if (api->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      api->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK) {
    return Error();
  }
  // CURLOPT_PROTOCOLS and CURLOPT_REDIR_PROTOCOLS by number: newer headers
  // mark the names deprecated.
  const auto protocols = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
  const auto redirProtocols = static_cast<CURLoption>(CURLOPTTYPE_LONG + 182);
  const long mask = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  const CURLcode a = api->easy_setopt(e, protocols, mask);
  const CURLcode b = api->easy_setopt(e, redirProtocols, mask);
  if (a != CURLE_OK || b != CURLE_OK) {
    return Error::New(std::string("libcurl refused to limit protocols to http and https: ") +
                      api->easy_strerror(a != CURLE_OK ? a : b));
  }
  return Error();
}

Result<UrlParts> ParseUrl(const std::string& url, const std::vector<std::string>& secrets) {
  // The address as errors show it: never with a password.
  auto bad = [&](const std::string& why) {
    return Result<UrlParts>{{}, Error::New("parse \"" + RedactUrlPassword(url, "***", secrets) + "\": " + why)};
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return bad("invalid control character in URL");
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    auto hex = [&](std::size_t k) {
      return k < url.size() && std::isxdigit(static_cast<unsigned char>(url[k]));
    };
    if (hex(i + 1) && hex(i + 2)) continue;
    // The escape is shown, unless it is in a password or runs into one.
    std::size_t shown = 3;
    for (const auto& [first, last] : UrlSecretSpans(url, secrets)) {
      if (i >= first && i < last) return bad("invalid URL escape in the password");
      if (i < first) shown = std::min(shown, first - i);
    }
    return bad("invalid URL escape \"" + url.substr(i, shown) + "\"");
  }
  UrlParts parts;
  if (url.find("://") == std::string::npos) return {parts, Error()};  // no scheme: fails when sent
  std::string port;
  // Paths as libcurl sends them (dot segments removed): Digest answers name them.
  auto split = Split(url, CURLU_NON_SUPPORT_SCHEME, secrets, &port);
  if (!split.ok()) return {parts, split.error};
  const UrlSplit& u = split.value;
  parts.origin = Lower(u.scheme) + "://" + Lower(u.host) + ":" + port;
  parts.target = u.path.empty() ? "/" : u.path;
  if (u.hasQuery && !u.query.empty()) parts.target += "?" + u.query;
  parts.password = u.password;
  return {parts, Error()};
}

Result<UrlSplit> SplitUrl(const std::string& url, const std::vector<std::string>& secrets) {
  return Split(url, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS, secrets);
}

namespace {

// One exchange. `connectErr` is set to the system's error when connecting failed.
Result<HttpResult> FetchOnce(const HttpRequest& req, const Context& ctx, int& connectErr) {
  connectErr = 0;
  Result<HttpResult> out;
  auto fail = [&](HttpResult::Stage stage, Error e) {
    out.value.stage = stage;
    out.error = std::move(e);
    return out;
  };
  auto loaded = Curl();
  if (!loaded.ok()) return fail(HttpResult::Stage::kSending, loaded.error);
  const CurlApi* api = loaded.value;
  Sockets sockets;
  Handle<CURL> easy{api, api->easy_init(), [](const CurlApi* a, CURL* h) { a->easy_cleanup(h); }};
  Handle<CURLM> multi{api, api->multi_init(), [](const CurlApi* a, CURLM* h) { a->multi_cleanup(h); }};
  if (!easy.get() || !multi.get()) return fail(HttpResult::Stage::kSending, Error::New("out of memory"));
  CURL* e = easy.get();

  Transfer t;
  t.api = api;
  t.easy = e;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = "";
  Handle<curl_slist> headers{api, nullptr, [](const CurlApi* a, curl_slist* l) { a->slist_free_all(l); }};
  auto addHeader = [&](const std::string& line) {
    if (curl_slist* l = api->slist_append(headers.p, line.c_str())) headers.p = l;
  };
  for (const auto& h : req.headers) addHeader(h);
  BodySource source{&req.body};
  if (req.method == "POST") {
    // Streamed, length not announced: chunked. No "Expect: 100-continue",
    // which printers that never answer it would stall on.
    if (req.announceLength) {
      curl_off_t total = 0;
      for (auto piece : req.body) total += static_cast<curl_off_t>(piece.size());
      api->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, total);
    } else {
      addHeader("Transfer-Encoding: chunked");
    }
    addHeader("Expect:");
    api->easy_setopt(e, CURLOPT_POST, 1L);
    api->easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    api->easy_setopt(e, CURLOPT_READDATA, &source);
  }
  if (req.connectTimeout > Clock::duration::zero()) {
    api->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(req.connectTimeout).count()));
  }
  api->easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // What keeps a transfer safe must be in force: a library that refuses one
  // of these settings fails the transfer rather than going on without it.
  if (Error err = RestrictToHttp(api, e)) return fail(HttpResult::Stage::kSending, err);
  const bool follow = FollowsRedirects(req);  // a streamed POST body cannot be sent again
  auto must = [&](CURLoption option, long value, const char* what) {
    const CURLcode rc = api->easy_setopt(e, option, value);
    return rc == CURLE_OK ? Error()
                          : Error::New(std::string("libcurl refused to ") + what + ": " + api->easy_strerror(rc));
  };
  for (Error err : {must(CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L, "set redirect following"),
                    must(CURLOPT_MAXREDIRS, kMaxRedirects, "limit redirects"),
                    // Credentials, ours or a custom Authorization header, stay
                    // with the first host.
                    must(CURLOPT_UNRESTRICTED_AUTH, 0L, "keep credentials with the first host"),
                    must(CURLOPT_SSL_VERIFYPEER, 1L, "verify certificates"),
                    must(CURLOPT_SSL_VERIFYHOST, 2L, "verify host names")}) {
    if (err) return fail(HttpResult::Stage::kSending, err);
  }
  if (req.refuseBadPorts) {
    auto setopt = [&](CURLoption option, auto value) {
      const CURLcode rc = api->easy_setopt(e, option, value);
      return rc == CURLE_OK ? Error()
                            : Error::New(std::string("libcurl refused to check ports: ") + api->easy_strerror(rc));
    };
    for (Error err : {setopt(CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket),
                      setopt(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t))}) {
      if (err) return fail(HttpResult::Stage::kSending, err);
    }
  }
  api->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
  api->easy_setopt(e, CURLOPT_SOCKOPTDATA, &sockets);
  api->easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, OnSocketClose);
  api->easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &sockets);
  api->easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  api->easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  api->easy_setopt(e, CURLOPT_HEADERDATA, &t);
  api->easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  api->easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (headers.get()) api->easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (req.basic) {
    api->easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    api->easy_setopt(e, CURLOPT_USERNAME, req.basic->first.c_str());
    api->easy_setopt(e, CURLOPT_PASSWORD, req.basic->second.c_str());
  }
  if (req.deadline != Clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - Clock::now()).count();
    // 0 would mean no limit: a deadline already past still gets one millisecond.
    api->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::clamp<long long>(left, 1, LONG_MAX)));
  }
  api->multi_add_handle(multi.get(), e);

  int running = 1;
  bool cancelled = false;
  while (running) {
    if (CURLMcode mc = api->multi_perform(multi.get(), &running); mc != CURLM_OK) {
      api->multi_remove_handle(multi.get(), e);
      return fail(HttpResult::Stage::kSending, Error::New(api->multi_strerror(mc)));
    }
    if (!running) break;
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    const int wake = ctx.WakeFd();
    curl_waitfd fds[1] = {{wake, CURL_WAIT_POLLIN, 0}};
    if (CURLMcode mc = api->multi_poll(multi.get(), wake >= 0 ? fds : nullptr, wake >= 0 ? 1u : 0u,
                                       wake >= 0 ? 1000 : 50, nullptr);
        mc != CURLM_OK) {
      api->multi_remove_handle(multi.get(), e);
      return fail(t.headDone ? HttpResult::Stage::kReading : HttpResult::Stage::kSending,
                  Error::New(api->multi_strerror(mc)));
    }
  }
  if (cancelled) {
    // Cut off, the request's connection is reset rather than ended in
    // order: a printer takes a chunked upload that ends in order, or a TLS
    // close_notify, for the end of the document, and prints the part it got
    // as a whole job.
    for (const curl_socket_t fd : sockets.open) ResetInPlace(fd);
  }
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* m = api->multi_info_read(multi.get(), &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == e) code = m->data.result;
  }
  api->multi_remove_handle(multi.get(), e);

  const auto stage = t.headDone ? HttpResult::Stage::kReading : HttpResult::Stage::kSending;
  out.value.head = std::move(t.head);
  out.value.body = std::move(t.body);
  if (cancelled) return fail(stage, ctx.Cause());
  if (!t.stop.ok()) return fail(HttpResult::Stage::kHead, t.stop);
  if (!t.tooLong.ok()) return fail(HttpResult::Stage::kReading, t.tooLong);
  if (!t.refused.ok()) return fail(HttpResult::Stage::kSending, t.refused);
  if (t.finished) return out;
  if (code != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : api->easy_strerror(code);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    long osErr = 0;
    if (code == CURLE_COULDNT_CONNECT && api->easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK) {
      connectErr = static_cast<int>(osErr);
    }
    return fail(stage, Error::New(why));
  }
  return out;
}

}  // namespace

Result<HttpResult> Fetch(const HttpRequest& req, const Context& ctx) {
  int err = 0;
  auto r = FetchOnce(req, ctx, err);
  if (r.ok() || !local_network::Refused(err) || ctx.Done()) return r;
  // Refused at once as macOS refuses a program the local network: tried
  // again for a short while within the exchange's limit.
  local_network::Retry retry(req.deadline, ctx);
  for (;;) {
    if (!retry.Again()) {
      if (ctx.Done()) {
        r.error = ctx.Cause();
      } else {
        // libcurl's text need not carry the system's.
        std::string why = r.error.message();
        const std::string system = ErrnoText(err);
        if (why.find(system) == std::string::npos) why += " (" + system + ")";
        r.error = Error::New(local_network::Explain(std::move(why)));
      }
      return r;
    }
    r = FetchOnce(req, ctx, err);
    if (r.ok() || !local_network::Refused(err) || ctx.Done()) return r;
  }
}

}  // namespace qv::net
