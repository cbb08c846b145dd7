// bench/relay's program. "pairs": interleaved requests on one reused libcurl easy handle and through
// start_api to the same URL, printing the relay's overhead. "rounds": a warm-up round and 5 rounds of
// 200 concurrent relays, printing how many new server connections the 5 rounds opened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "http_client_testing.h"
#include "relay.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each callback fulfils the promise with a tagged string: "resolve " followed by the JSON text,
// "bytes", or "reject " followed by the message. This lets expect_ok judge any answer with a
// single prefix test.
class Waiter final : public brevlo::Responder {
public:
    void resolve_json(std::string t) override { p_.set_value("resolve " + t); }
    void resolve_bytes(std::vector<std::uint8_t>) override { p_.set_value("bytes"); }
    void reject(std::string m) override { p_.set_value("reject " + m); }
    std::future<std::string> future() { return p_.get_future(); }

private:
    std::promise<std::string> p_;
};

std::string domain() { return BREVLO_SERVICE_DOMAIN; }
const std::string path = "/api/status/200";

// Builds {"req":{"method":"GET","path":"/api/status/200","workspace":"acme"}} and hands start_api
// a shared Waiter. The future is returned without waiting, so callers can start many relays before
// collecting any answer.
std::future<std::string> relay() {
    auto w = std::make_shared<Waiter>();
    auto f = w->future();
    const std::string args = nlohmann::json({{"req", {{"method", "GET"}, {"path", path}, {"workspace", "acme"}}}}).dump();
    brevlo::start_api(brevlo::CommandPayload::json(args), w);
    return f;
}

// rfind(x, 0) == 0 is a prefix test, so it depends on "status" being the first key of the resolved
// JSON. Any other answer, such as "bytes", a rejection, or a non-200 status, ends the process with
// exit code 1.
std::string expect_ok(std::string answer) {
    if (answer.rfind("resolve {\"status\":200", 0) != 0) {
        std::cerr << "relay_bench: unexpected answer " << answer << "\n";
        std::exit(1);
    }
    return answer;
}

// Opens a plain TCP connection to the loopback control port and sends an HTTP/1.0 request, so the
// server closes the connection after answering. The read loop then ends at EOF with the whole
// response. Everything after the first blank line is parsed as JSON, and a failed connect exits
// with 1.
nlohmann::json counts(int control_port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
    const std::string request = "GET /counts HTTP/1.0\r\n\r\n";
    (void)!write(fd, request.data(), request.size());
    std::string response;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return nlohmann::json::parse(response.substr(response.find("\r\n\r\n") + 4));
}

// Discards the payload but appends one space per received byte, so body's length still tracks the
// response size. Returning size * n tells libcurl every byte was consumed; any other value makes
// it abort the transfer.
std::size_t sink(char*, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(size * n, ' ');
    return size * n;
}

// Nearest-rank percentile with no interpolation: the index is floor(p * size), clamped to the last
// element. With 2000 samples, p = 0.5 picks index 1000 and p = 0.99 picks index 1980. Taking v by
// value sorts a copy, so the caller's pairing order is kept.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One easy handle is reused for every baseline request, so libcurl can keep its connection between
// transfers. CAINFO and CONNECT_TO use the same roots file and the same mapping that main gave the
// relay client, so both paths reach the same local server.
int pairs(const std::string& roots_path, const std::string& connect_to) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_slist* to = curl_slist_append(nullptr, connect_to.c_str());
    curl_slist* headers = curl_slist_append(nullptr, ("Origin: https://acme." + domain()).c_str());
    headers = curl_slist_append(headers, "Accept: application/json");
    std::string body;
    const std::string url = "https://api." + domain() + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, roots_path.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, to);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Brevlo-App/1.0.0");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &sink);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);

    // Counts completed baseline requests only so the failure message can say which request failed.
    int done = 0;
    auto baseline = [&] {
        body.clear();
        const auto t0 = Clock::now();
        if (const CURLcode rc = curl_easy_perform(easy); rc != CURLE_OK) {
            std::cerr << "relay_bench: baseline request " << done << " failed: " << curl_easy_strerror(rc) << "\n";
            std::exit(1);
        }
        ++done;
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    auto relayed = [&] {
        const auto t0 = Clock::now();
        expect_ok(relay().get());
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    // The first 50 pairs are run and their times thrown away.
    for (int i = 0; i < 50; ++i) baseline(), relayed();  // connections and caches warm

    std::vector<double> base, through, overhead;
    // Baseline and relayed requests alternate, so each pair runs under similar conditions.
    // Overhead is taken per pair (r - b), so overhead_p50 is not the difference of the two p50s.
    for (int i = 0; i < 2000; ++i) {
        const double b = baseline();
        const double r = relayed();
        base.push_back(b);
        through.push_back(r);
        overhead.push_back(r - b);
    }
    std::printf("pairs: baseline_p50_ms=%.3f relay_p50_ms=%.3f overhead_p50_ms=%.3f overhead_p99_ms=%.3f\n",
                percentile(base, 0.5), percentile(through, 0.5), percentile(overhead, 0.5), percentile(overhead, 0.99));
    return 0;
}

// A round starts all 200 relays before waiting on any of them, so they are in flight at the same
// time. The first round is unmeasured, and the counter is read only after it. The printed figure
// covers only the 5 later rounds; for example, 0 means they opened no new connection on this
// listener.
int rounds(const std::string& listener, int control_port) {
    auto round = [] {
        std::vector<std::future<std::string>> pending;
        for (int i = 0; i < 200; ++i) pending.push_back(relay());
        for (auto& f : pending) expect_ok(f.get());
    };
    round();
    const int before = counts(control_port)[listener];
    for (int i = 0; i < 5; ++i) round();
    const int after = counts(control_port)[listener];
    std::printf("rounds %s: new_conns=%d\n", listener.c_str(), after - before);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: relay_bench pairs|rounds LISTENER ROOTS_PEM PORT CONTROL_PORT\n";
        return 2;
    }
    const std::string mode = argv[1], listener = argv[2], roots_path = argv[3];
    const int port = std::atoi(argv[4]), control = std::atoi(argv[5]);
    std::ifstream in(roots_path);
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string connect_to = "api." + domain() + ":443:127.0.0.1:" + std::to_string(port);
    brevlo::ClientOptionsForTesting options;
    options.roots_pem = pem.str();
    options.connect_to = {connect_to};
    brevlo::set_client_options_for_testing(std::move(options));
    if (mode == "pairs") return pairs(roots_path, connect_to);
    return rounds(listener, control);
}
