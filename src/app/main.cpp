#include "AppDelegate.h"
#include "platform/Text.h"

#include <glib.h>

int main(int argc, char** argv) {
    lumo::Text::setUp();
    // The X11 window class comes from the program name, which the desktop entry names in
    // StartupWMClass; fixed, so that a renamed or linked binary still matches it.
    g_set_prgname("lumo");
    lumo::AppDelegate delegate;
    return delegate.run(argc, argv);
}
