// The part of finishing a save that reaches the photo library and the Live Photo saver.
#include "SaveFinish.h"

#include "livephoto/LivePhotoExport.h"
#include "photos/PhotoLibrary.h"
#include "platform/Haptics.h"
#include "platform/Text.h"

namespace lumo::SaveFinish {
namespace fs = std::filesystem;

namespace {

// A file that is not a Live Photo archive: the library for images and videos, then the offer.
void addAndOffer(const fs::path& url, const std::string& mime,
                 const std::weak_ptr<Presenter>& presenter) {
    bool isImage = mime.starts_with("image/");
    bool isVideo = mime.starts_with("video/");
    if (isImage || isVideo) {
        saveToPhotos(url, isVideo);
    }
    offer(url, presenter);
}

} // namespace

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

void finishInLibrary(const SaveSession& closed, const std::weak_ptr<Presenter>& presenter) {
    const fs::path url = closed.url();
    const std::string mime = closed.mime();
    if (!isZipFile(url)) {
        addAndOffer(url, mime, presenter);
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
            addAndOffer(url, mime, weak);
        });
}

void finish(std::shared_ptr<SaveSession>& session, const std::weak_ptr<Presenter>& presenter) {
    finish(session, presenter, finishInLibrary);
}

} // namespace lumo::SaveFinish
