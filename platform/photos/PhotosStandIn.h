// Controls of the Photos stand-in, for tests and the development runner.
//
// The library folder holds each added file as "<local identifier>.png" or
// ".jpg" (the identifier's "/" written "_") and "index.jsonl", one JSON
// object a line: "localIdentifier", "mediaType" ("image"),
// "originalFilename", "file" (the copy's name), "pixelWidth", "pixelHeight",
// "byteSize" and "creationDate" (milliseconds since 1970). The index is
// rewritten atomically under a lock, also against other processes.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/URL.h"
#include "photos/PHPhotoLibrary.h"

namespace photos::standin {

// Not determined, nothing held, the person allows; the library folder stays.
void reset();

void setStatus(PHAuthorizationStatus status);
// What the person answers when asked: authorized unless set (the app sets it
// from its settings). Only authorized, limited and denied are answers.
void setPromptAnswer(PHAuthorizationStatus answer);
// While held, requests wait for answerRequests instead of the person.
void holdRequests(bool hold);
std::size_t pendingRequests();
// The status becomes `answer` and every waiting handler gets it.
void answerRequests(PHAuthorizationStatus answer);

// The next change fails: with a PHPhotosErrorDomain error, or with none.
void failNextChange(bool withError);

// The library folder; it is made when the first asset is added.
foundation::URL libraryFolder();

}  // namespace photos::standin
