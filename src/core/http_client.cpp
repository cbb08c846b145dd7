// The shared HTTPS client: one network thread drives a libcurl multi handle for every transfer of the
// process (one connection pool, HTTP/2 multiplexing). Redirects are followed here, hop by hop, so that
// methods, bodies and the Authorization header follow our rules rather than curl's.
#include "http_client.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "fatal.h"
#include "http_client_testing.h"
#include "root_store.h"

namespace brevlo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long default_connect_timeout_ms = 10'000;
constexpr long default_api_timeout_ms = 45'000;
constexpr long default_recording_timeout_ms = 120'000;
constexpr int max_redirects = 10;
constexpr const char* user_agent = "Brevlo-App/1.0.0";

// OpenSSL frees its global state from an exit handler unless its first initialisation says otherwise; the
// network thread may be in a handshake while the process exits, so claim that first initialisation here,
// before main runs.
[[maybe_unused]] const bool g_openssl_claimed = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::mutex g_options_mutex;
ClientOptionsForTesting g_options;
bool g_built = false;  // under g_options_mutex

// Proxy variables, read once: upper case first; an empty value counts as unset.
std::string proxy_env(const char* upper, const char* lower) {
    for (const char* name : {upper, lower})
        if (const char* v = std::getenv(name); v && *v) return v;
    return {};
}

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Host (lower case) and effective port of an https URL.
struct Authority {
    std::string host;
    long port = 443;
};

std::optional<Authority> authority_of(CURLU* u) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
    Authority a;
    a.host = host;
    curl_free(host);
    for (char& c : a.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        a.port = std::strtol(port, nullptr, 10);
        curl_free(port);
    }
    return a;
}

std::optional<Authority> authority_of(const std::string& url) {
    CURLU* u = curl_url();
    std::optional<Authority> a;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) a = authority_of(u);
    curl_url_cleanup(u);
    return a;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request through its whole redirect chain.
struct Transfer {
    HttpRequest request;
    std::function<void(HttpResponse)> done;
    Clock::time_point deadline;
    std::optional<Authority> origin;  // of the first URL: Authorization stays only while hops match it
    bool send_authorization = false;
    int redirects = 0;
    std::size_t body_limit = max_body_bytes;

    // The hop in flight.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    long status = 0;
    std::string location;
    bool decided = false;      // the hop's response head (status >= 200) has been judged
    bool head_final = false;   // ...and it is the final response: failures from here on are "network"
    bool follow = false;       // ...and it is a redirect to follow to next_url
    bool refused = false;      // a redirect we will not follow: "network"
    bool stop_early = false;   // the caller wants no body for this status
    bool too_large = false;
    std::string next_url;
    std::vector<std::uint8_t> body;
};

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(const ClientOptionsForTesting& options) {
        connect_timeout_ms_ = options.connect_timeout_ms.value_or(default_connect_timeout_ms);
        api_timeout_ms_ = options.api_timeout_ms.value_or(default_api_timeout_ms);
        recording_timeout_ms_ = options.recording_timeout_ms.value_or(default_recording_timeout_ms);
        body_limit_ = options.max_body_bytes.value_or(max_body_bytes);
        idle_seconds_ = std::max(1L, options.idle_connection_seconds.value_or(idle_connection_seconds));

        if (OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
            fatal("http client: cannot initialise TLS");
        if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
            fatal(std::string("http client: ") + curl_easy_strerror(rc));
        store_ = make_root_store(options.roots_pem ? std::string_view(*options.roots_pem) : builtin_roots_pem());
        if (!store_) fatal("http client: no root certificates could be loaded");

        for (const auto& entry : options.connect_to) connect_to_ = curl_slist_append(connect_to_, entry.c_str());
        proxy_ = proxy_env("HTTPS_PROXY", "https_proxy");
        if (proxy_.empty()) proxy_ = proxy_env("ALL_PROXY", "all_proxy");
        no_proxy_ = proxy_env("NO_PROXY", "no_proxy");

        multi_ = curl_multi_init();
        if (!multi_) fatal("http client: cannot create the transfer engine");
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 256L);

        std::thread([this] { run(); }).detach();
    }

    long api_timeout_ms() const override { return api_timeout_ms_; }
    long recording_timeout_ms() const override { return recording_timeout_ms_; }

    void send(HttpRequest request, std::function<void(HttpResponse)> done) override {
        // Header values go out verbatim: a control character could inject a header line.
        if (request.authorization)
            for (char c : *request.authorization)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return done(HttpResponse{});
        auto t = std::make_unique<Transfer>();
        const long timeout = request.total_timeout_ms > 0 ? request.total_timeout_ms : api_timeout_ms_;
        t->deadline = Clock::now() + std::chrono::milliseconds(timeout);
        t->origin = authority_of(request.url);
        t->send_authorization = request.authorization.has_value();
        t->body_limit = body_limit_;
        t->request = std::move(request);
        t->done = std::move(done);
        {
            std::lock_guard lock(queue_mutex_);
            queue_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

private:
    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<CurlClient*>(self)->store_);
        return CURLE_OK;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (t->decided) return n;  // trailers, or the rest of a judged head
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            t->location.clear();
            return n;
        }
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200) return n;  // an interim response; the real head follows
            t->status = status;
            t->decided = true;
            return judge_head(t) ? n : 0;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && ieq(line.substr(0, colon), "location")) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                      value.back() == '\t'))
                value.remove_suffix(1);
            t->location = value;
        }
        return n;
    }

    // Where a redirect's Location leads, resolved against the hop's URL, without userinfo or fragment.
    struct Target {
        std::string url;
        bool https = false;
        std::optional<Authority> authority;
    };

    // nullopt when the Location does not parse: the 3xx is then the final answer.
    static std::optional<Target> resolve_location(Transfer* t) {
        CURLU* u = curl_url();
        char* current = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
        std::optional<Target> target;
        if (curl_url_set(u, CURLUPART_URL, current ? current : t->request.url.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, t->location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            curl_url_set(u, CURLUPART_USER, nullptr, 0);
            curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
            curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
            curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
            char* scheme = nullptr;
            char* url = nullptr;
            if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_URL, &url, 0) == CURLUE_OK) {
                target = Target{url, ieq(scheme, "https"), authority_of(u)};
            }
            curl_free(scheme);
            curl_free(url);
        }
        curl_url_cleanup(u);
        return target;
    }

    // Decides what a response head means; false aborts the hop.
    static bool judge_head(Transfer* t) {
        if (is_redirect(t->status) && !t->location.empty()) {
            if (auto target = resolve_location(t)) {
                if (!target->https || t->redirects >= max_redirects) {
                    t->refused = true;
                    return false;
                }
                // Once a hop leaves the first host or port, Authorization stays gone.
                const auto& a = target->authority;
                if (!a || !t->origin || a->host != t->origin->host || a->port != t->origin->port)
                    t->send_authorization = false;
                t->next_url = std::move(target->url);
                t->follow = true;
                return true;  // read (and drop) the redirect's body, keeping the connection
            }
        }
        t->head_final = true;
        if (t->request.wants_body && !t->request.wants_body(t->status)) {
            t->stop_early = true;
            return false;
        }
        return true;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (t->follow) return n;
        if (t->body.size() + n > t->body_limit) {
            t->too_large = true;
            return 0;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        t->body.insert(t->body.end(), bytes, bytes + n);
        return n;
    }

    // Sets up the easy handle of the current hop and adds it to the multi handle.
    void start_hop(Transfer* t) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - Clock::now()).count();
        if (remaining <= 0) return finish(t, HttpResponse::Outcome::timeout);

        t->status = 0;
        t->location.clear();
        t->decided = t->head_final = t->follow = t->refused = t->stop_early = t->too_large = false;
        t->body.clear();

        CURL* e = t->easy = curl_easy_init();
        if (!e) return finish(t, HttpResponse::Outcome::network);
        const HttpRequest& r = t->request;
        curl_easy_setopt(e, CURLOPT_PRIVATE, t);
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlClient::on_ssl_ctx);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
        // Both always set: left unset, curl would read the proxy variables again for every transfer.
        curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());  // "" = no proxy
        curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (connect_to_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_);
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, max_age());
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlClient::on_open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlClient::on_close_socket);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms_);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlClient::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlClient::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t);

        // Empty values remove curl's own: no 100-continue wait, no form type on an empty POST.
        curl_slist* h = curl_slist_append(nullptr, "Expect:");
        for (const auto& line : r.headers) h = curl_slist_append(h, line.c_str());
        if (r.body && r.content_type) h = curl_slist_append(h, ("Content-Type: " + *r.content_type).c_str());
        else h = curl_slist_append(h, "Content-Type:");
        if (t->send_authorization && r.authorization)
            h = curl_slist_append(h, ("Authorization: " + *r.authorization).c_str());
        t->header_list = h;
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);

        if (r.body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else if (r.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "POST") {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        if (curl_multi_add_handle(multi_, e) != CURLM_OK) finish(t, HttpResponse::Outcome::network);
    }

    void release_hop(Transfer* t) {
        if (t->easy) {
            curl_multi_remove_handle(multi_, t->easy);
            curl_easy_cleanup(t->easy);
            t->easy = nullptr;
        }
        curl_slist_free_all(t->header_list);
        t->header_list = nullptr;
    }

    // Answers and forgets the transfer.
    void finish(Transfer* t, HttpResponse::Outcome outcome) {
        release_hop(t);
        HttpResponse response;
        response.outcome = outcome;
        if (outcome == HttpResponse::Outcome::ok) {
            response.status = t->status;
            response.body = std::move(t->body);
        }
        auto done = std::move(t->done);
        delete t;
        done(std::move(response));
    }

    void on_hop_done(Transfer* t, CURLcode result) {
        using Outcome = HttpResponse::Outcome;
        note_use(t->easy);
        if (t->too_large) return finish(t, Outcome::too_large);
        if (t->refused) return finish(t, Outcome::network);
        if (t->stop_early) {
            t->body.clear();
            return finish(t, Outcome::ok);
        }
        if (result != CURLE_OK) {
            if (t->head_final) return finish(t, Outcome::network);
            long os_errno = 0;
            curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
            const bool timed_out = result == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
            return finish(t, timed_out ? Outcome::timeout : Outcome::network);
        }
        if (t->follow) {
            release_hop(t);
            ++t->redirects;
            HttpRequest& r = t->request;
            const bool to_get = t->status == 303 || ((t->status == 301 || t->status == 302) && r.method == "POST");
            if (to_get) {
                r.method = "GET";
                r.body.reset();
                r.content_type.reset();
            }
            r.url = std::move(t->next_url);
            return start_hop(t);
        }
        finish(t, t->decided ? Outcome::ok : Outcome::network);
    }

    // curl compares whole seconds of idle time with "greater than": this closes at idle_seconds_.
    long max_age() const { return idle_seconds_ - 1; }

    // Every socket of the pool is opened and closed here, so the client knows when each was last used.
    static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
        const curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
        if (s != CURL_SOCKET_BAD) static_cast<CurlClient*>(self)->last_use_[s] = Clock::now();
        return s;
    }
    static int on_close_socket(void* self, curl_socket_t s) {
        static_cast<CurlClient*>(self)->last_use_.erase(s);
        return ::close(s);
    }
    // A hop has ended: its connection (now back in the pool, if curl keeps it) was used just now.
    void note_use(CURL* easy) {
        curl_socket_t s = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) return;
        if (auto it = last_use_.find(s); it != last_use_.end()) it->second = Clock::now();
    }
    // When the connection idle longest reaches the limit (none open: never).
    std::optional<Clock::time_point> next_expiry() const {
        if (last_use_.empty()) return std::nullopt;
        auto oldest = last_use_.begin()->second;
        for (const auto& [socket, used] : last_use_) oldest = std::min(oldest, used);
        return oldest + std::chrono::seconds(idle_seconds_);
    }
    static curl_socket_t refuse_socket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }

    // curl closes pooled connections that are too old only while it sets up a transfer, and has no call
    // to do it on its own. The sweep is such a transfer that never touches the network: it takes no
    // pooled connection, and the socket it asks for is refused, so it fails at once, having closed
    // every connection idle for idle_seconds_.
    void start_sweep() {
        CURL* e = curl_easy_init();
        if (!e) return;
        curl_easy_setopt(e, CURLOPT_URL, "https://127.0.0.1/");
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, max_age());
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlClient::refuse_socket);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 1000L);
        if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
            curl_easy_cleanup(e);
            return;
        }
        sweep_ = e;
    }
    void end_sweep() {
        curl_multi_remove_handle(multi_, sweep_);
        curl_easy_cleanup(sweep_);
        sweep_ = nullptr;
    }

    void run() {
        pthread_setname_np(pthread_self(), "brevlo-http");
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> incoming;
            {
                std::lock_guard lock(queue_mutex_);
                incoming.swap(queue_);
            }
            for (auto& t : incoming) start_hop(t.release());

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                if (msg->easy_handle == sweep_) {
                    end_sweep();
                    continue;
                }
                Transfer* t = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
                on_hop_done(t, msg->data.result);
            }
            // A sweep once a connection may have reached the limit, and then at most once a second until
            // none has: an idle one closes within a second of its limit. In between the thread sleeps
            // until then (or a new request, or curl's own next timer).
            const auto now = Clock::now();
            std::chrono::milliseconds wait = idle_wait;
            if (const auto expiry = next_expiry()) {
                const auto at = std::max(*expiry, last_sweep_ + std::chrono::seconds(1));
                if (now >= at && !sweep_) {
                    last_sweep_ = now;
                    start_sweep();
                    continue;
                }
                if (!sweep_) wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(at - now),
                                               std::chrono::milliseconds(1), idle_wait);
            }
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }

    long connect_timeout_ms_ = default_connect_timeout_ms;
    long api_timeout_ms_ = default_api_timeout_ms;
    long recording_timeout_ms_ = default_recording_timeout_ms;
    std::size_t body_limit_ = max_body_bytes;
    long idle_seconds_ = idle_connection_seconds;
    // The longest the network thread sleeps with nothing to do; a request wakes it at once.
    static constexpr std::chrono::milliseconds idle_wait{60'000};
    std::unordered_map<curl_socket_t, Clock::time_point> last_use_;  // open sockets; the network thread's only
    CURL* sweep_ = nullptr;           // the idle sweep in progress
    Clock::time_point last_sweep_{};
    X509_STORE* store_ = nullptr;
    curl_slist* connect_to_ = nullptr;
    std::string proxy_;
    std::string no_proxy_;
    CURLM* multi_ = nullptr;
    std::mutex queue_mutex_;
    std::vector<std::unique_ptr<Transfer>> queue_;
};

}  // namespace

HttpClient& http_client() {
    // Built once; the client and its thread live until the process ends (never destroyed).
    static HttpClient* const client = [] {
        std::lock_guard lock(g_options_mutex);
        auto* c = new CurlClient(g_options);
        g_built = true;
        return c;
    }();
    return *client;
}

void set_client_options_for_testing(ClientOptionsForTesting options) {
    std::lock_guard lock(g_options_mutex);
    if (g_built) fatal("http client: test options set after the client was built");
    g_options = std::move(options);
}

bool http_client_built() {
    std::lock_guard lock(g_options_mutex);
    return g_built;
}

}  // namespace brevlo
