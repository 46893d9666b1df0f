// MediaModule::get for programs that link the media module in (the tests of the shell's parts).
#include "MediaModule.h"

namespace lumo {

MediaModule* MediaModule::get() {
    return lumo_media_module();
}

} // namespace lumo
