// The photo library over a pictures folder of many photos (JPEG and HEIC mixed, made here):
//  - the first index against exiftool reading every capture time (`exiftool -fast2 -r
//    -DateTimeOriginal`), and the index's peak resident growth;
//  - a start on the unchanged index (catalog opened, every folder walked, nothing read) against
//    `find` over the folder;
//  - the picker's first screen of thumbnails from a warm thumbnail cache: its time, and the
//    longest the main thread went without turning (a 2 ms timer's longest gap).
// Usage: photo-library-bench [photos [rounds]] (defaults 10000 and 3). Needs a display for the
// picker (bench/with-display.sh).
#include "photos/PhotoCatalog.h"
#include "photos/PhotoLibrary.h"
#include "photos/PhotoPicker.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/ui/GtkPresenter.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace lumo;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall time of a command with its output thrown away.
double timed(const std::vector<std::string>& argv) {
    std::fflush(stdout);
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    double seconds = since(start);
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
        std::fprintf(stderr, "peer failed: %s\n", argv[0].c_str());
        std::exit(1);
    }
    return seconds;
}

bool run(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        line += "'" + a + "' ";
    }
    return std::system((line + ">/dev/null 2>&1").c_str()) == 0;
}

// kB from /proc/self/status.
long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string k;
    long v = 0;
    while (in >> k) {
        if (k == key) {
            in >> v;
            return v;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

// A photo of each kind with a capture time in its EXIF, the time at a place the copies patch.
struct Template {
    std::string bytes;
    std::size_t datePosition = 0;
};
constexpr const char* templateDate = "2000:01:01 00:00:00";

Template makeTemplate(const fs::path& work, const std::string& ext) {
    fs::path png = work / "template.png";
    fs::path out = work / ("template." + ext);
    run({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=1024x768", "-frames:v",
         "1", png.string()});
    if (ext == "jpg") {
        run({"ffmpeg", "-nostdin", "-y", "-i", png.string(), "-q:v", "3", out.string()});
    } else {
        run({"heif-enc", "-q", "60", png.string(), "-o", out.string()});
    }
    run({"exiftool", "-q", "-overwrite_original", std::string("-DateTimeOriginal=") + templateDate,
         "-OffsetTimeOriginal=+02:00", "-Make=Bench", out.string()});
    Template t;
    t.bytes = Files::read(out).value_or("");
    t.datePosition = t.bytes.find(templateDate);
    if (t.bytes.empty() || t.datePosition == std::string::npos) {
        std::fprintf(stderr, "cannot make the %s template\n", ext.c_str());
        std::exit(1);
    }
    return t;
}

// count photos in 100 folders, JPEG and HEIC alternately, each with its own capture time.
void makeFolder(const fs::path& pictures, int count) {
    fs::path work = pictures.parent_path() / "templates";
    fs::create_directories(work);
    Template jpeg = makeTemplate(work, "jpg");
    Template heic = makeTemplate(work, "heic");
    for (int i = 0; i < count; ++i) {
        const Template& t = i % 2 ? heic : jpeg;
        std::string bytes = t.bytes;
        char date[32];
        std::snprintf(date, sizeof date, "20%02d:%02d:%02d %02d:%02d:%02d", 10 + i % 14, 1 + i % 12,
                      1 + i % 28, i % 24, i % 60, (i / 60) % 60);
        bytes.replace(t.datePosition, 19, date);
        fs::path folder = pictures / ("Folder " + std::to_string(i % 100));
        fs::create_directories(folder);
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%05d.%s", i, i % 2 ? "HEIC" : "JPG");
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }
}

PhotoCatalog::Location locationFor(const fs::path& root) {
    PhotoCatalog::Location location{root / "Pictures" / "Lumo", root / "catalog.sqlite"};
    location.pictures = root / "Pictures";
    return location;
}

void removeCatalog(const PhotoCatalog::Location& location) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(location.database.string() + suffix);
    }
}

void findPictures(GtkWidget* root, std::vector<GtkWidget*>& out) {
    if (g_strcmp0(gtk_widget_get_name(root), "lumo-thumbnail") == 0) {
        out.push_back(root);
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
        findPictures(c, out);
    }
}

GtkWidget* pickerWindow() {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        g_object_unref(w);
        if (g_strcmp0(gtk_widget_get_name(w), "lumo-photo-picker") == 0) {
            return w;
        }
    }
    return nullptr;
}

double threadCpuMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6;
}

struct Screen {
    double seconds = 0;
    double longestGapMs = 0;
    double longestBusyMs = 0;
    std::size_t thumbnails = 0;
};

// Presents the picker over the assets and turns the main loop until every cell the grid made
// shows its thumbnail; a 2 ms timer measures the longest the main thread did not turn.
Screen firstScreen(GtkPresenter& presenter, std::vector<PhotoAssetEntry> assets) {
    // Between two ticks: the wall time, and the main thread's own processor time (on a busy
    // machine a long wall gap may be time the thread was not given).
    struct Watch {
        gint64 last = g_get_monotonic_time();
        double lastCpu = threadCpuMs();
        gint64 longest = 0;
        double longestBusy = 0;
    } watch;
    guint timer = g_timeout_add(
        2,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            gint64 now = g_get_monotonic_time();
            double cpu = threadCpuMs();
            w->longest = std::max(w->longest, now - w->last);
            w->longestBusy = std::max(w->longestBusy, cpu - w->lastCpu);
            w->last = now;
            w->lastCpu = cpu;
            return G_SOURCE_CONTINUE;
        },
        &watch);
    auto start = Clock::now();
    PhotoPickerConfiguration configuration;
    configuration.assets = std::move(assets);
    auto picker = makeGtkPhotoPicker();
    picker->present(presenter, configuration, [](auto) {});
    GtkWidget* window = pickerWindow();
    Screen screen;
    // Looked at every 20 ms only, so that the looking adds little to the main thread's work.
    auto looked = Clock::now();
    for (;;) {
        g_main_context_iteration(nullptr, TRUE);
        if (Clock::now() - looked < std::chrono::milliseconds(20)) {
            continue;
        }
        looked = Clock::now();
        std::vector<GtkWidget*> pictures;
        findPictures(window, pictures);
        bool done =
            !pictures.empty() && std::all_of(pictures.begin(), pictures.end(), [](GtkWidget* p) {
                return gtk_picture_get_paintable(GTK_PICTURE(p)) != nullptr;
            });
        if (done) {
            screen.thumbnails = pictures.size();
            break;
        }
        if (since(start) > 300) {
            std::fprintf(stderr, "the first screen never filled\n");
            std::exit(1);
        }
    }
    screen.seconds = since(start);
    g_source_remove(timer);
    screen.longestGapMs = double(watch.longest) / 1000;
    screen.longestBusyMs = watch.longestBusy;
    gtk_window_close(GTK_WINDOW(window));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return screen;
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    MainQueue::markMainThread();
    fs::path root = fs::path(g_get_tmp_dir()) / ("lumo-photo-bench-" + std::to_string(count));
    auto location = locationFor(root);
    // The thumbnails go to a cache of the bench's own.
    g_setenv("XDG_CACHE_HOME", (root / "cache").c_str(), TRUE);
    if (!fs::exists(root / "ready")) {
        fs::remove_all(root);
        auto start = Clock::now();
        makeFolder(location.pictures, count);
        std::ofstream(root / "ready") << count;
        std::printf("made %d photos in %s in %.1f s\n", count, location.pictures.c_str(),
                    since(start));
    }

    // The first index, fresh catalog each round, alternately with exiftool.
    std::vector<double> ours, exiftool, growthMb;
    std::size_t indexed = 0;
    for (int r = 0; r < rounds; ++r) {
        removeCatalog(location);
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak resident size starts over
        long before = statusKb("VmRSS:");
        auto start = Clock::now();
        auto catalog = PhotoCatalog::open(location);
        auto report = (*catalog)->indexAll();
        ours.push_back(since(start));
        growthMb.push_back(double(statusKb("VmHWM:") - before) / 1024);
        indexed = (*catalog)->entries().size();
        if (report.read != std::size_t(count)) {
            std::fprintf(stderr, "indexed %zu of %d\n", report.read, count);
            return 1;
        }
        exiftool.push_back(
            timed({"exiftool", "-fast2", "-r", "-DateTimeOriginal", location.pictures.string()}));
    }
    std::printf("first index of %d photos (%zu assets): %.2f s, exiftool -fast2: %.2f s, "
                "ratio %.2f (goal <= 1.0); peak resident growth %.1f MiB (goal <= 64)\n",
                count, indexed, median(ours), median(exiftool), median(ours) / median(exiftool),
                *std::max_element(growthMb.begin(), growthMb.end()));

    // A start on the unchanged index, alternately with find.
    std::vector<double> restart, find;
    for (int r = 0; r < rounds * 2; ++r) {
        auto start = Clock::now();
        auto catalog = PhotoCatalog::open(location);
        auto report = (*catalog)->indexAll();
        restart.push_back(since(start));
        if (report.read != 0) {
            std::fprintf(stderr, "the unchanged start read %zu files\n", report.read);
            return 1;
        }
        find.push_back(timed({"find", location.pictures.string()}));
    }
    std::printf("start on the unchanged index: %.1f ms, find: %.1f ms, ratio %.2f (goal <= 2.0)\n",
                median(restart) * 1000, median(find) * 1000, median(restart) / median(find));

    // The picker's first screen: once to fill the thumbnail cache, then warm.
    if (!gtk_init_check()) {
        std::printf("picker: no display (run through bench/with-display.sh)\n");
        return 0;
    }
    GtkWindow* parent = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(parent, 1280, 860);
    gtk_window_present(parent);
    GtkPresenter presenter(parent);
    // The window is up and drawn (GTK's first-time work done) before anything is measured.
    for (auto until = Clock::now() + std::chrono::milliseconds(500); Clock::now() < until;) {
        g_main_context_iteration(nullptr, FALSE);
    }
    // The first showing makes the thumbnails (an empty cache); the later ones find them there.
    fs::remove_all(root / "cache" / "thumbnails");
    auto start = Clock::now();
    auto catalog = PhotoCatalog::open(location);
    auto assets = (*catalog)->entries();
    double readSeconds = since(start);
    // A first picker over the oldest photos (not on the first screen of the whole library) does
    // the window system's first-time work for such a window (its renderer's set-up).
    firstScreen(presenter,
                std::vector<PhotoAssetEntry>(
                    assets.end() - std::min<std::ptrdiff_t>(300, assets.size() / 2), assets.end()));
    Screen cold = firstScreen(presenter, assets);
    std::vector<double> warm;
    double longest = 0, busiest = 0;
    std::size_t shown = 0;
    for (int r = 0; r < rounds; ++r) {
        Screen s = firstScreen(presenter, assets);
        warm.push_back(s.seconds);
        longest = std::max(longest, s.longestGapMs);
        busiest = std::max(busiest, s.longestBusyMs);
        shown = s.thumbnails;
    }
    std::printf("picker over %zu assets (read in %.0f ms): first screen of %zu thumbnails, warm "
                "cache %.3f s (empty cache %.2f s); longest main-thread stall %.1f ms, of which "
                "the main thread's own work %.1f ms (empty cache: %.1f ms, %.1f ms) (goal <= 50)\n",
                assets.size(), readSeconds * 1000, shown, median(warm), cold.seconds, longest,
                busiest, cold.longestGapMs, cold.longestBusyMs);
    gtk_window_destroy(parent);
    return 0;
}
