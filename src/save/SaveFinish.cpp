// The part of finishing a save that needs neither the photo library nor the Live Photo saver:
// linked into the shell itself, so a plain file is finished without the media module.
#include "SaveFinish.h"

#include "platform/Haptics.h"
#include "platform/Text.h"

#include <fstream>
#include <system_error>

namespace lumo::SaveFinish {
namespace fs = std::filesystem;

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

SavedKind kindOf(const fs::path& file, std::string_view mime) {
    if (isZipFile(file)) {
        return SavedKind::archive;
    }
    if (mime.starts_with("image/")) {
        return SavedKind::image;
    }
    if (mime.starts_with("video/")) {
        return SavedKind::video;
    }
    return SavedKind::other;
}

void finish(std::shared_ptr<SaveSession>& current, const LibraryStep& library, Completion done) {
    if (!current) {
        return;
    }
    // Detached first: a second "end", or chunks after this one, find no session.
    std::shared_ptr<SaveSession> session = std::move(current);
    current = nullptr;
    session->close();
    const fs::path url = session->url();

    // A file that is not whole on disk is offered to nobody: the library, the Live Photo saver
    // and the share panel would get nothing or a part. Nothing of it is left (the session's
    // writer removed what it had written).
    if (const auto& failure = session->failure()) {
        done(SavedKind::other,
             Error{tr("文件没有保存（%@），请检查存储空间后重试。", failure->text), failure->kind});
        return;
    }

    SavedKind kind = kindOf(url, session->mime());
    // The haptic marks the file as taken; an archive's is played once the Live Photo saver has
    // said whether it takes it.
    if (kind != SavedKind::archive) {
        Haptics::impact(HapticStyle::light);
    }
    if (kind == SavedKind::other) {
        done(kind, Saved{url});
        return;
    }
    library(*session, kind, std::move(done));
}

void report(SavedKind kind, const Result<Saved>& saved, const std::weak_ptr<Presenter>& presenter,
            const std::function<void(const fs::path&)>& notice) {
    if (!saved) {
        if (auto p = presenter.lock()) {
            p->presentAlert(Alert::notice(
                kind == SavedKind::archive ? tr("实况保存失败") : tr("保存失败"), saved.error()));
        }
        return;
    }
    if (notice) {
        notice(saved->file);
    }
}

} // namespace lumo::SaveFinish
