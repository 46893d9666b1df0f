// MediaModule::get for the shell: the module is a separate file, loaded the first time it is
// asked for. Found beside the executable (the build tree) or in the installed library directory's
// lumo/modules, relative to the executable (an installed program).
#include "MediaModule.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"

#include <gmodule.h>

#include <filesystem>
#include <vector>

namespace lumo {
namespace {

MediaModule* load() {
    namespace fs = std::filesystem;
    const fs::path exe = Paths::executableDirectory();
    const std::vector<fs::path> candidates = {exe / "lumo-media.so",
                                              exe / LUMO_MEDIA_MODULE_DIR / "lumo-media.so"};
    std::string reason = "lumo-media.so not found beside " + exe.string();
    for (const auto& file : candidates) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            continue;
        }
        // Symbols resolved now, so that a module that does not fit this shell fails here rather
        // than in the middle of a request. Its symbols stay its own.
        GModule* module = g_module_open(file.c_str(), G_MODULE_BIND_LOCAL);
        if (!module) {
            reason = g_module_error();
            break;
        }
        gpointer entry = nullptr;
        if (!g_module_symbol(module, "lumo_media_module", &entry) || !entry) {
            reason = file.string() + " has no lumo_media_module";
            g_module_close(module);
            break;
        }
        g_module_make_resident(module);
        return reinterpret_cast<MediaModule* (*)()>(entry)();
    }
    Log::warning("media module unavailable: %@", reason);
    return nullptr;
}

} // namespace

MediaModule* MediaModule::get() {
    // Main thread only, like every caller: no lock needed, and none taken.
    MainQueue::requireMainThread();
    static MediaModule* module = load();
    return module;
}

} // namespace lumo
