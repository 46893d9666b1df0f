// Runs one hot-update operation in a process of its own, so that tests can end it at a chosen step
// (LUMO_HOT_UPDATE_FAULT) and look at what it left behind.
//   hotupdate_helper promote   exit 0 with the new page's path printed, 1 when nothing was promoted
//   hotupdate_helper launch    exit 0 with the launch page's path printed, 1 when there is none
//   hotupdate_helper check     exit 0 when the check staged (or found) the published page, 3 if not
#include "hotupdate/HotUpdate.h"
#include "hotupdate/Store.h"
#include "platform/MainQueue.h"

#include <glib.h>

#include <clocale>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // Log lines reach stderr in the locale's character set; tests ask for UTF-8.
    std::setlocale(LC_ALL, "");
    lumo::MainQueue::markMainThread();
    if (argc == 2 && std::strcmp(argv[1], "promote") == 0) {
        auto page = lumo::HotUpdate::promotePending();
        if (!page) {
            return 1;
        }
        std::printf("%s\n", page->c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "launch") == 0) {
        auto page = lumo::HotUpdate::pageForLaunch();
        if (!page) {
            return 1;
        }
        std::printf("%s\n", page->c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "check") == 0) {
        bool staged = false;
        bool finished = false;
        lumo::HotUpdate::detail::runCheck([&](std::string) { staged = true; },
                                          [&] { finished = true; });
        GMainContext* context = g_main_context_default();
        gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        while (!finished && g_get_monotonic_time() < deadline) {
            g_main_context_iteration(context, TRUE);
        }
        return staged ? 0 : 3;
    }
    std::fprintf(stderr, "usage: hotupdate_helper promote|launch|check\n");
    return 2;
}
