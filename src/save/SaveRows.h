#pragma once

#include "SaveFinish.h"
#include "SaveSession.h"

#include <memory>
#include <string>

namespace lumo::SaveRows {

// "begin": a new session from the name and type the dispatcher read; it replaces the current
// one, which is released unfinished (its file stays as far as it was written).
void begin(std::shared_ptr<SaveSession>& session, const std::string& name, const std::string& mime);

// "chunk": the text decoded as base64 with characters outside the alphabet skipped, written to
// the current session. No session, text that does not decode, no handle or a failed write: the
// chunk is dropped silently.
void chunk(const std::shared_ptr<SaveSession>& session, const std::string& b64);

// "end": SaveFinish::finish.
inline void end(std::shared_ptr<SaveSession>& session, const std::weak_ptr<Presenter>& presenter) {
    SaveFinish::finish(session, presenter);
}

} // namespace lumo::SaveRows
