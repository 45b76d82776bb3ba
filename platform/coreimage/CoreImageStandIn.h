// Controls of the image stand-ins, for tests and the development runner.
#pragma once

namespace coreimage::standin {

// Forgets the controls below.
void reset();
// The next `count` CIContext renders answer no image.
void failNextImageCreations(int count);

// For the stand-in itself: consumes one pending failure.
bool takeImageCreationFailure();

}  // namespace coreimage::standin
