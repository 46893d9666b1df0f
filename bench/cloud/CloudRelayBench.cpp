// 1,000 small GET requests, 32 in flight, to a loopback nginx: through CloudSync (message in, page
// callback out on the main thread) against libcurl's multi interface driven directly. Prints both
// wall times and their ratio, measured in one run (alternating rounds; best and median of each),
// with the machine's load average at the start.
//
//   cloud_relay_bench [requests] [in-flight] [rounds]
#include "DavServer.h"

#include "cloud/CloudSync.h"
#include "platform/MainQueue.h"
#include "support/TestSupport.h"

#include <curl/curl.h>
#include <glib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace lumo;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the web view: counts the result calls and keeps the next request going.
class Page : public ScriptTarget {
public:
    // Must be set before the first message is handled: evaluate calls it unconditionally, and an
    // empty std::function throws.
    std::function<void(const std::string&)> onScript;
    void evaluate(const std::string& script, Completion) override { onScript(script); }
};

// Keeps a fixed number of requests open: the first loop starts inFlight of them, then each result
// starts one more. With 1000 and 32, the last request starts at the 968th result and the remaining
// 32 drain. The callbacks hold references to the locals here, so the function returns only once
// done has reached total. inFlight must be at least 1, or nothing would start the chain.
double relayRun(CloudSync& relay, const std::string& url, int total, int inFlight) {
    auto page = std::make_shared<Page>();
    int started = 0;
    int done = 0;
    int failures = 0;
    auto start = [&] {
        // The counter goes up while the message is built, before handle is called, so the ids run
        // r0, r1, r2 and the limit check in onScript already counts this request.
        JsonValue message{{"op", "cloud"},
                          {"id", "r" + std::to_string(started++)},
                          {"method", "get"},
                          {"url", url},
                          {"authorization", "dXNlcjpwYXNz"}};
        relay.handle(message, page);
    };
    page->onScript = [&](const std::string& script) {
        ++done;
        // The outcome is read from the script's text. A failed request still counts as done,
        // otherwise the wait below would not end.
        if (script.find(",true,200,") == std::string::npos) {
            ++failures;
        }
        if (started < total) {
            start();
        }
    };
    auto t0 = Clock::now();
    for (int i = 0; i < inFlight && started < total; ++i) {
        start();
    }
    // TRUE blocks until the default main context has something to dispatch, so waiting burns no
    // processor time that would spoil the CPU figure.
    while (done < total) {
        g_main_context_iteration(nullptr, TRUE);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failures) {
        std::fprintf(stderr, "relay: %d requests failed\n", failures);
    }
    return seconds;
}

// The HTTP client alone: completions, on the main queue, start the next request.
double sessionRun(HttpSession& session, const std::string& url, int total, int inFlight) {
    int started = 0;
    int done = 0;
    // A std::function rather than auto, because the completion inside calls start again and a
    // lambda cannot name itself while its type is being deduced.
    std::function<void()> start = [&] {
        HttpRequest request;
        request.url = url;
        request.headers = {{"Authorization", "Basic dXNlcjpwYXNz"}};
        ++started;
        // The completion ignores its result, so a failed response counts as done and is not
        // reported. Only a request that send itself refuses is noticed, and that ends the program.
        Result<> sent = session.send(std::move(request), [&](Result<HttpResponse>) {
            ++done;
            if (started < total) {
                start();
            }
        });
        if (!sent) {
            std::fprintf(stderr, "session: %s\n", sent.error().c_str());
            std::exit(1);
        }
    };
    auto t0 = Clock::now();
    for (int i = 0; i < inFlight && started < total; ++i) {
        start();
    }
    while (done < total) {
        g_main_context_iteration(nullptr, TRUE);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The full byte count has to be returned: libcurl takes any other number as a write error and
// aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Drives all transfers on the calling thread. Each slot owns one easy handle that is configured
// once, before the clock starts, and is then added to the multi handle again for each further
// request.
double curlRun(const std::string& url, int total, int inFlight) {
    CURLM* multi = curl_multi_init();
    CURLSH* share = curl_share_init();
    // One cookie store serves all easy handles. They run on a single thread, so the share needs no
    // lock callbacks.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    struct Slot {
        CURL* easy;
        std::string body;
        curl_slist* headers;
    };
    // Sized once and not resized afterwards: the easy handles keep pointers to the slots and their
    // bodies, which a reallocation would leave dangling.
    std::vector<Slot> slots(inFlight);
    int started = 0;
    int done = 0;
    int failures = 0;
    // The handle must not be in the multi handle at this point, which is why a finished one is
    // removed before it is launched again.
    auto launch = [&](Slot& s) {
        s.body.clear();
        curl_multi_add_handle(multi, s.easy);
        ++started;
    };
    for (auto& s : slots) {
        s.easy = curl_easy_init();
        s.headers = curl_slist_append(nullptr, "User-Agent: Lumo/1.0 (iOS)");
        s.headers = curl_slist_append(s.headers, "Authorization: Basic dXNlcjpwYXNz");
        curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.headers);
        curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s.body);
        // Leads from a finished easy handle back to its slot when the completion message is read.
        curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
        curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L);
        // The same requests as the relay's: headers on the wire, limits, cookie engine.
        curl_easy_setopt(s.easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(s.easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(s.easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(s.easy, CURLOPT_TIMEOUT_MS, 45000L);
        curl_easy_setopt(s.easy, CURLOPT_CONNECTTIMEOUT, 25L);
        // Together with the next option: a transfer slower than 1 byte per second for 25 seconds
        // is aborted, well before the 45 second limit on the whole request.
        curl_easy_setopt(s.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(s.easy, CURLOPT_LOW_SPEED_TIME, 25L);
        curl_easy_setopt(s.easy, CURLOPT_SHARE, share);
        curl_easy_setopt(s.easy, CURLOPT_COOKIEFILE, "");
    }
    auto t0 = Clock::now();
    for (auto& s : slots) {
        // With fewer requests than slots, some stay idle: 10 requests over 32 slots launch 10 and
        // leave 22 unused.
        if (started < total) {
            launch(s);
        }
    }
    while (done < total) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        // Drains every message of this pass, since one perform call can finish several transfers.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            Slot* s = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
            long status = 0;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            failures += (msg->data.result != CURLE_OK || status != 200) ? 1 : 0;
            // The message is no longer valid after this call, so its result and handle are used
            // before it.
            curl_multi_remove_handle(multi, msg->easy_handle);
            ++done;
            if (started < total) {
                launch(*s);
            }
        }
        // Without this check the last pass would wait out the full second with no transfer left,
        // inside the measured time.
        if (done < total) {
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Each easy handle goes before the header list it points to, and all of them go before the
    // share, which cannot be freed while handles still use it.
    for (auto& s : slots) {
        curl_easy_cleanup(s.easy);
        curl_slist_free_all(s.headers);
    }
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
    if (failures) {
        std::fprintf(stderr, "curl: %d requests failed\n", failures);
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    int total = argc > 1 ? std::atoi(argv[1]) : 1000;
    int inFlight = argc > 2 ? std::atoi(argv[2]) : 32;
    // Each round takes some 40 ms a side: enough of them for a median that a burst of other load
    // on the machine does not move.
    int rounds = argc > 3 ? std::atoi(argv[3]) : 11;

    // The server's files go below a scratch home, not the user's.
    std::string home = (std::filesystem::temp_directory_path() / "lumo-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the string's own buffer, so home holds the
    // real path from here on.
    if (!::mkdtemp(home.data())) {
        return 1;
    }
    ::setenv("HOME", home.c_str(), 1);
    MainQueue::markMainThread();
    // Has to come before any other use of libcurl, here or in the relay.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    auto server = test::DavServer::start("user", "pass");
    if (!server) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    std::filesystem::create_directories(server->root() / "public");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // first request asks for it.
    std::ofstream(server->root() / "public/small.json") << R"({"etag":"abc123","size":42})";
    const std::string url = server->url("/public/small.json");

    // The figures stay at zero if the file cannot be read.
    double load[3] = {};
    std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];

    CloudSync relay(CloudSync::Timeouts{});
    // Warm both up (connections, caches).
    relayRun(relay, url, 200, inFlight);
    curlRun(url, 200, inFlight);

    struct Sample {
        double wall;
        double cpu; // this process, all threads (nginx excluded)
    };
    auto cpuNow = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec +
               u.ru_stime.tv_usec * 1e-6;
    };
    // The CPU figure spans the whole call, while the wall time is what the run itself clocked. For
    // curlRun, creating and freeing the handles therefore counts as CPU but not as wall time.
    auto measure = [&](const std::function<double()>& run) {
        double c0 = cpuNow();
        double wall = run();
        return Sample{wall, cpuNow() - c0};
    };
    std::vector<Sample> relayRuns, curlRuns, sessionRuns;
    // LUMO_BENCH_ONLY=relay|curl|session runs one side alone (for profiling); its figures are
    // then the only meaningful ones.
    const std::string only = std::getenv("LUMO_BENCH_ONLY") ? std::getenv("LUMO_BENCH_ONLY") : "";
    for (int r = 0; r < rounds; ++r) {
        if (only.empty() || only == "relay") {
            relayRuns.push_back(measure([&] { return relayRun(relay, url, total, inFlight); }));
        }
        if (only.empty() || only == "curl") {
            curlRuns.push_back(measure([&] { return curlRun(url, total, inFlight); }));
        }
        if (only.empty() || only == "session") {
            sessionRuns.push_back(
                measure([&] { return sessionRun(*relay.session, url, total, inFlight); }));
        }
    }
    // A side that did not run gets one placeholder of a second, so that the sorting and divisions
    // below have a value. It prints as 1000.0 ms.
    for (auto* runs : {&relayRuns, &curlRuns, &sessionRuns}) {
        if (runs->empty()) {
            runs->push_back({1, 1});
        }
    }
    // Takes the samples by value, because sorting the originals would break the round order that
    // the pairing below relies on. The median is the element at half the size: index 5 of 11, and
    // the upper middle one for an even count. Wall and CPU are sorted separately, so their best
    // values may come from different rounds.
    auto best = [](std::vector<Sample> v, double Sample::*field) {
        std::sort(v.begin(), v.end(), [&](auto& a, auto& b) { return a.*field < b.*field; });
        return std::pair{v.front().*field, v[v.size() / 2].*field};
    };
    auto [relayBest, relayMedian] = best(relayRuns, &Sample::wall);
    auto [curlBest, curlMedian] = best(curlRuns, &Sample::wall);
    auto [sessionBest, sessionMedian] = best(sessionRuns, &Sample::wall);
    auto [relayCpu, relayCpuMedian] = best(relayRuns, &Sample::cpu);
    auto [curlCpu, curlCpuMedian] = best(curlRuns, &Sample::cpu);
    auto [sessionCpu, sessionCpuMedian] = best(sessionRuns, &Sample::cpu);
    std::printf("%d requests, %d in flight, %d rounds (wall: best, median; CPU of this process: "
                "best, median); load average %.2f %.2f %.2f\n",
                total, inFlight, rounds, load[0], load[1], load[2]);
    std::printf("relay (CloudSync):  wall %.1f ms, %.1f ms; cpu %.1f ms, %.1f ms\n",
                relayBest * 1e3, relayMedian * 1e3, relayCpu * 1e3, relayCpuMedian * 1e3);
    std::printf("libcurl multi:      wall %.1f ms, %.1f ms; cpu %.1f ms, %.1f ms\n", curlBest * 1e3,
                curlMedian * 1e3, curlCpu * 1e3, curlCpuMedian * 1e3);
    std::printf("HttpSession alone:  wall %.1f ms, %.1f ms; cpu %.1f ms, %.1f ms\n",
                sessionBest * 1e3, sessionMedian * 1e3, sessionCpu * 1e3, sessionCpuMedian * 1e3);
    // Each round runs the two back to back, so the median of the rounds' own ratios is the figure
    // least disturbed by other load on the machine.
    std::vector<double> paired;
    // Index i is the same round on both sides. For example, 0.048 s against 0.040 s gives 1.2. The
    // placeholders guarantee at least one pair, so the median below has an element to read.
    for (size_t i = 0; i < std::min(relayRuns.size(), curlRuns.size()); ++i) {
        paired.push_back(relayRuns[i].wall / curlRuns[i].wall);
    }
    std::sort(paired.begin(), paired.end());
    std::printf("ratio relay/libcurl: wall best %.3f, median %.3f, median of rounds %.3f (goal <= "
                "1.2); cpu best %.3f\n",
                relayBest / curlBest, relayMedian / curlMedian, paired[paired.size() / 2],
                relayCpu / curlCpu);
    // With an error code the removal does not throw, so leftover files do not turn a finished run
    // into a failure.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
