/*
 * Starts an Xvfb child on one end of a pipe, takes the display number it reports there as the
 * name, and ends the child with SIGTERM in the destructor.
 */
#include "PrivateDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace lumo::e2e {

PrivateDisplay::PrivateDisplay(const char* screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // Xvfb writes its display number to descriptor 3 once it accepts clients.
    test::SpawnOptions options;
    options.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
    options.fds = {{fds[1], 3}};
    server_ = test::Subprocess::spawn(options);
    if (!server_) {
        ::close(fds[0]);
        return;
    }
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    ::close(fds[0]);
    // Output of "5" and a newline gives ":5"; without digits the name stays empty.
    if (!number.empty()) {
        name_ = ":" + number;
    }
}

PrivateDisplay::~PrivateDisplay() {
    if (server_) {
        server_->signal(SIGTERM);
        server_->wait();
    }
}

} // namespace lumo::e2e
