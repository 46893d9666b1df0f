// Streaming 200 MB (or CHUNKS of 131072 bytes; add "paced" for a page that awaits each reply)
// from the page to disk through the shell's bridge, against the same messages
// delivered to a bare WebKitGTK handler that only counts them. Rounds alternate between the two;
// the medians and their ratio come from one run. Also the peak resident size of each process.
#include "ShellProcess.h"
#include "StreamPage.h"
#include "TestSupport.h"

#include "platform/Files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace lumo;
using namespace std::chrono_literals;

namespace {

// Each round calls shellOnce once and bareOnce twice, without and with reading the texts, on one
// page that main writes to a temporary folder. Each call hands back a Run, whose negative seconds
// mark a failure that ends the benchmark. From the good rounds main keeps the times for the
// medians and the largest sizes for the report. The runs share chunks, megabytes and paced, which
// main sets from the command line before the first round.
int chunks = 1600; // of 131072 bytes: 200 MiB
// With the default, 1600 * 131072 / 1048576 = 200. It doesn't follow chunks by itself, so whatever
// changes chunks must compute it again.
double megabytes = chunks * 131072.0 / (1 << 20);

// Sorts its own copy, so the caller's order stays. An even count averages the middle two: 4, 1, 3,
// 2 gives (2 + 3) / 2 = 2.5. v must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A field of /proc/PID/status in KiB ("VmHWM:" the peak, "VmRSS:" now).
long statusKiB(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            // atol skips the blanks after the field name and stops at the unit, so "VmRSS:
            // 204800 kB" gives 204800.
            return std::atol(line.c_str() + field.size());
        }
    }
    // Reached when the process is gone or its status has no such field.
    return -1;
}

// "paced": the page awaits each message's promise before posting the next one.
bool paced = false;

// Where resident memory lies: anonymous (heaps, the script engine), mapped files (code), shared.
struct Parts {
    long anonKiB = 0, fileKiB = 0, shmemKiB = 0;
    static Parts of(int pid) {
        // Three separate reads of the status file, so the values are close in time but not from
        // one instant.
        return {statusKiB(pid, "RssAnon:"), statusKiB(pid, "RssFile:"),
                statusKiB(pid, "RssShmem:")};
    }
};

// Sizes stay -1 where a run doesn't measure them: bareOnce fills only seconds, peakKiB and
// startKiB.
struct Run {
    double seconds = -1;
    long peakKiB = -1;
    long afterKiB = -1;   // resident size once the stream has been handled
    long startKiB = -1;   // before the stream
    long settledKiB = -1; // two seconds after the stream
    Parts start, settled;
};

// Starts a shell for this call alone, because the peak covers a process's whole life and an
// earlier stream would hide this one's.
Run shellOnce(const fs::path& pageDir) {
    e2e::ShellProcess shell;
    e2e::ShellOptions options;
    options.resources = pageDir;
    if (!shell.start(options)) {
        std::fprintf(stderr, "the shell did not start: %s\n", shell.stderrText().c_str());
        return {};
    }
    // The shell reports its own pid, so the sizes are those of the UI process, without WebKit's
    // web process.
    int pid = shell.events("ready").at(0).data["pid"].get<int>();
    // The pool is built before the memory baseline and the clock, so encoding the chunks counts in
    // neither.
    shell.eval("window.__prepare()", 60s);
    long startKiB = statusKiB(pid, "VmRSS:");
    Parts start = Parts::of(pid);
    auto t0 = std::chrono::steady_clock::now();
    // The trailing ",1" makes the script's value a plain number instead of the promise that
    // __streamPaced returns.
    shell.eval(std::string(paced ? "window.__streamPaced" : "window.__streamPrepared") +
                   "('bench.bin'," + std::to_string(chunks) + "),1",
               300s);
    // The clock runs until the notice, since the end of the script doesn't show that the shell has
    // handled the messages.
    auto saved = shell.waitForEvent("notice", {}, 300s);
    auto t1 = std::chrono::steady_clock::now();
    if (!saved) {
        std::fprintf(stderr, "no notice after the stream\n");
        return {};
    }
    Run run;
    run.seconds = std::chrono::duration<double>(t1 - t0).count();
    run.peakKiB = statusKiB(pid, "VmHWM:");
    run.afterKiB = statusKiB(pid, "VmRSS:");
    run.startKiB = startKiB;
    run.start = start;
    // Comes after the time, the peak and afterKiB are taken, so the wait affects only the settled
    // figures.
    std::this_thread::sleep_for(2s);
    run.settledKiB = statusKiB(pid, "VmRSS:");
    run.settled = Parts::of(pid);
    std::error_code ec;
    auto size = fs::file_size(saved->data["file"].get<std::string>(), ec);
    // The cast widens the product before multiplying: 16384 chunks would already make 2^31, too
    // much for an int. Only the length is compared, not the content.
    if (ec || size != static_cast<std::uintmax_t>(chunks) * 131072) {
        std::fprintf(stderr, "the saved file has %ju bytes\n", static_cast<std::uintmax_t>(size));
        return {};
    }
    fs::remove(saved->data["file"].get<std::string>(), ec);
    return run;
}

// The peer times and measures itself, so its start-up and page preparation are not in seconds.
Run bareOnce(const fs::path& page, bool readText) {
    std::vector<std::string> argv = {LUMO_BARE_PEER, "--page=" + page.string(),
                                     "--chunks=" + std::to_string(chunks)};
    // Without readText the peer gets neither reply flag, so it posts flat out even when paced is
    // set.
    if (readText) {
        // The same page behaviour as against the shell: every message answers a promise.
        argv.push_back("--read");
        argv.push_back(paced ? "--paced" : "--reply");
    }
    auto r = lumo::test::runCommand(argv);
    auto line = r.out.substr(0, r.out.find('\n'));
    // With exceptions off, bad JSON gives a discarded value, which the is_object test below turns
    // into a failed run.
    auto json = JsonValue::parse(line, nullptr, false);
    if (r.exitCode != 0 || !json.is_object()) {
        std::fprintf(stderr, "the peer failed: %s %s\n", r.out.c_str(), r.err.c_str());
        return {};
    }
    Run run;
    run.seconds = json["seconds"].get<double>();
    run.peakKiB = json["maxrssKiB"].get<long>();
    run.startKiB = json["startKiB"].get<long>();
    return run;
}

} // namespace

int main(int argc, char** argv) {
    // Arguments go by position: rounds, chunks, then "paced", which therefore needs both numbers
    // before it.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (argc > 2) {
        // Another length, in chunks of 131072 bytes (to see how the peak follows the length).
        chunks = std::max(1, std::atoi(argv[2]));
        megabytes = chunks * 131072.0 / (1 << 20);
    }
    paced = argc > 3 && std::string(argv[3]) == "paced";
    if (::geteuid() == 0) {
        ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    }
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/lumo-save-bench-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    for (auto [name, text] :
         {std::pair{"index.html", streamPage}, std::pair{"lumo-ios-shim.js", ""}}) {
        if (auto written = Files::writeAtomically(dir / "page" / name, text); !written) {
            std::fprintf(stderr, "%s\n", written.error().c_str());
            return 1;
        }
    }

    std::vector<double> shellTimes, bareTimes, readTimes;
    long shellPeak = 0, barePeak = 0, shellAfter = 0, readPeak = 0, shellStart = 0,
         shellSettled = 0;
    // The round with the largest settled size, kept whole so that the memory breakdown compares
    // the start and end of one process.
    Run settledRun;
    for (int i = 0; i < rounds; ++i) {
        Run a = shellOnce(dir / "page");
        Run b = bareOnce(dir / "page" / "index.html", false);
        Run c = bareOnce(dir / "page" / "index.html", true);
        if (a.seconds < 0 || b.seconds < 0 || c.seconds < 0) {
            return 1;
        }
        std::printf("round %d: shell %.3f s (%.0f MB/s), bare %.3f s (%.0f MB/s), bare reading "
                    "the texts %.3f s (%.0f MB/s); peaks %.0f, %.0f and %.0f MiB\n",
                    i + 1, a.seconds, megabytes / a.seconds, b.seconds, megabytes / b.seconds,
                    c.seconds, megabytes / c.seconds, a.peakKiB / 1024.0, b.peakKiB / 1024.0,
                    c.peakKiB / 1024.0);
        std::printf("         peak over the resident size at the stream's start: shell %+.0f, bare "
                    "%+.0f, bare reading %+.0f MiB\n",
                    (a.peakKiB - a.startKiB) / 1024.0, (b.peakKiB - b.startKiB) / 1024.0,
                    (c.peakKiB - c.startKiB) / 1024.0);
        shellTimes.push_back(a.seconds);
        bareTimes.push_back(b.seconds);
        readTimes.push_back(c.seconds);
        // Sizes keep their maximum over the rounds, while times go into a median.
        shellPeak = std::max(shellPeak, a.peakKiB);
        shellAfter = std::max(shellAfter, a.afterKiB);
        barePeak = std::max(barePeak, b.peakKiB);
        readPeak = std::max(readPeak, c.peakKiB);
        shellStart = std::max(shellStart, a.startKiB);
        if (a.settledKiB > shellSettled) {
            shellSettled = a.settledKiB;
            settledRun = a;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    double s = median(shellTimes), b = median(bareTimes);
    // Both sides move the same amount, so the ratio of times suffices: 0.5 s against 0.4 s gives
    // 1.250, an overhead of 25 %.
    std::printf("%.0f MiB page to disk, median of %d: shell %.0f MB/s, bare WebKitGTK handler "
                "%.0f MB/s; shell time / bare time %.3f (overhead %.1f %%)\n",
                megabytes, rounds, megabytes / s, megabytes / b, s / b, (s / b - 1) * 100);
    double r = median(readTimes);
    std::printf("bare handler that also takes each text out of the script engine: %.0f MB/s; "
                "shell time / that time %.3f\n",
                megabytes / r, s / r);
    std::printf("peak resident size of the UI process: shell %.1f MiB (%.1f MiB once the stream "
                "is handled), bare %.1f MiB\n",
                shellPeak / 1024.0, shellAfter / 1024.0, barePeak / 1024.0);
    std::printf("%s: peak of the bare handler reading the texts %.1f MiB; shell peak - that "
                "%+.1f MiB; shell resident before the stream %.1f MiB, 2 s after it %.1f MiB "
                "(%+.1f MiB)\n",
                paced ? "paced by awaiting each message" : "posted flat out", readPeak / 1024.0,
                (shellPeak - readPeak) / 1024.0, shellStart / 1024.0, shellSettled / 1024.0,
                (shellSettled - shellStart) / 1024.0);
    // These differences need not add up to the one printed above, whose two maxima may come from
    // different rounds.
    const Parts &from = settledRun.start, &to = settledRun.settled;
    std::printf("of which, in that round: anonymous memory %+.1f MiB, mapped files %+.1f MiB, "
                "shared memory %+.1f MiB\n",
                (to.anonKiB - from.anonKiB) / 1024.0, (to.fileKiB - from.fileKiB) / 1024.0,
                (to.shmemKiB - from.shmemKiB) / 1024.0);
    return 0;
}
