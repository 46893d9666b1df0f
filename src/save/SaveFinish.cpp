#include "SaveFinish.h"

#include "livephoto/LivePhotoExport.h"
#include "platform/Haptics.h"
#include "platform/Text.h"
#include "platform/photos/PhotoLibrary.h"

#include <fstream>
#include <system_error>

namespace lumo::SaveFinish {
namespace fs = std::filesystem;

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A file that is not a Live Photo archive: the library for images and videos, a light haptic and
// the share panel unless something is already on screen.
void offer(const fs::path& url, const std::string& mime,
           const std::weak_ptr<Presenter>& presenter) {
    bool isImage = startsWith(mime, "image/");
    bool isVideo = startsWith(mime, "video/");
    if (isImage || isVideo) {
        saveToPhotos(url, isVideo);
    }
    Haptics::impact(HapticStyle::light);
    auto p = presenter.lock();
    if (!p || p->isPresenting()) {
        return;
    }
    p->presentShare(url);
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

void saveToPhotos(const fs::path& url, bool isVideo) {
    auto library = PhotoLibrary::shared();
    library->requestAuthorization(
        PhotoAccessLevel::addOnly, [library, url, isVideo](PhotoAuthorizationStatus status) {
            if (!allowsAccess(status)) {
                return;
            }
            library->createAsset(isVideo ? PhotoMediaType::video : PhotoMediaType::image, url, {});
        });
}

void finish(std::shared_ptr<SaveSession>& current, const std::weak_ptr<Presenter>& presenter) {
    if (!current) {
        return;
    }
    // Detached first: a second "end", or chunks after this one, find no session.
    std::shared_ptr<SaveSession> session = std::move(current);
    current = nullptr;
    session->close();
    const fs::path url = session->url();
    const std::string& mime = session->mime();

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

    if (!isZipFile(url)) {
        offer(url, mime, presenter);
        return;
    }
    // The archive is read on the worker pool; what becomes of it is decided when it has been.
    std::weak_ptr<Presenter> weak = presenter;
    LivePhotoExport::saveIfPair(
        url,
        [weak](const Result<>& saved, const std::string&) {
            if (saved.ok()) {
                return;
            }
            if (auto p = weak.lock()) {
                p->presentAlert(Alert::notice(tr("实况保存失败"),
                                              tr("相册可能拒绝了这条写入，试试重新导出一次。")));
            }
        },
        [url, mime, weak](bool taken) {
            if (taken) {
                Haptics::impact(HapticStyle::medium, url);
                return;
            }
            offer(url, mime, weak);
        });
}

} // namespace lumo::SaveFinish
