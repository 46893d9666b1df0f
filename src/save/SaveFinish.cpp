// The part of finishing a save that needs neither the photo library nor the Live Photo saver:
// linked into the shell itself, so a plain file is finished without the media module.
#include "SaveFinish.h"

#include "platform/Haptics.h"
#include "platform/Text.h"

#include <fstream>
#include <system_error>

namespace lumo::SaveFinish {
namespace fs = std::filesystem;

namespace {

// An archive may be a Live Photo pair; images and videos also go to the photo library.
bool needsLibrary(const SaveSession& closed) {
    const std::string& mime = closed.mime();
    return mime.starts_with("image/") || mime.starts_with("video/") || isZipFile(closed.url());
}

} // namespace

bool isZipFile(const fs::path& url) {
    std::ifstream in(url, std::ios::binary);
    if (!in) {
        return false;
    }
    unsigned char head[4] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    return in.gcount() == 4 && head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 &&
           head[3] == 0x04;
}

void offer(const fs::path& url, const std::weak_ptr<Presenter>& presenter) {
    Haptics::impact(HapticStyle::light);
    auto p = presenter.lock();
    if (!p || p->isPresenting()) {
        return;
    }
    p->presentShare(url);
}

void finish(std::shared_ptr<SaveSession>& current, const std::weak_ptr<Presenter>& presenter,
            const LibraryStep& library) {
    if (!current) {
        return;
    }
    // Detached first: a second "end", or chunks after this one, find no session.
    std::shared_ptr<SaveSession> session = std::move(current);
    current = nullptr;
    session->close();
    const fs::path url = session->url();

    // A file that is not whole on disk is offered to nobody: the library, the Live Photo saver
    // and the share panel would get nothing or a part. What was written of it is removed.
    if (const auto& failure = session->failure()) {
        if (session->createdFile()) {
            std::error_code ec;
            fs::remove(url, ec);
        }
        if (auto p = presenter.lock()) {
            p->presentAlert(Alert::notice(
                tr("保存失败"), tr("文件没有保存（%@），请检查存储空间后重试。", *failure)));
        }
        return;
    }

    if (needsLibrary(*session)) {
        library(*session, presenter);
        return;
    }
    offer(url, presenter);
}

} // namespace lumo::SaveFinish
