#pragma once

#include "AuthorizationPrompt.h"

namespace lumo {

// The access question as a small modal GTK window over the application's active window:
// "允许" / "不允许" for adding; for reading also "选择照片…", which shows the library's photos to
// tick for limited access. Main thread.
class GtkAuthorizationPrompt : public AuthorizationPrompt {
public:
    void ask(const AuthorizationQuestion& question, Answer answer) override;
};

} // namespace lumo
